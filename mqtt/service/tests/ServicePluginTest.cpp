// The service frame through its entry points: MQTTService.xml read into
// tasks with their connection settings, and whole tasks against a real
// broker (publish, receive, shared connections, reconnection, TLS).
#include "MQTTServiceFrame.h"
#include "ServiceTestSupport.h"
#include "SizeLimitMessages.h"

#include "plugin_abi/ServerEntryPoints.h"
#include "testsupport/MosquittoBroker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

using namespace mqtt_service_test;
using namespace testsupport;
using mqttservice::ServiceFrame;

namespace {

// Drives the service through its server entry points, as a host program would. A test registers
// its variables, writes MQTTService.xml into a temporary folder with initialize(), then calls
// serverStart() and talks to the tasks through a real broker and a separate test client. Variables
// have to be registered before initialize(), because mappings are matched to them by name while
// the file is read. The service is one shared instance, so each test must leave it closed, which
// TearDown() sees to.
class ServicePlugin : public RegistryFixture {
protected:
    void TearDown() override
    {
        // The service closes before the base fixture tears down: mappings point at registered
        // variables, and a scan or a received message could still reach one. This also covers a
        // test that a failed ASSERT ended before its own serverStop().
        serverClose();
        RegistryFixture::TearDown();
    }

    // Writes MQTTService.xml and initialises the service from its folder.
    bool initialize(const std::string& xml)
    {
        dir_.write("MQTTService.xml", xml);
        // The entry point takes the folder with its trailing slash, not the file name.
        return serverInitialize((dir_.path() + "/").c_str());
    }

    // Looks a task up by its TaskID, not by its place in the file. Don't keep the pointer across
    // another initialize() or a close, since the tasks are replaced then.
    static MQTTServiceTask_Base* task(unsigned id) { return ServiceFrame::instance().task(id); }

    static std::string broker(int port, const std::string& extra = "")
    {
        // `extra` lands inside the Broker element, so it can carry a client id or the TLS
        // settings. Tasks given the same string get equal connection settings, which is what lets
        // them share a connection.
        return "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(port) + "</Port>" + extra + "</Broker>";
    }

    // Each test gets a new fixture and so a new folder, which starts without an MQTTService.xml.
    TempDir dir_;
};

// Whether the broker holds a retained message on `topic`: a new
// subscriber receives it with the retain flag.
bool retainedOn(const MosquittoBroker& broker, const std::string& topic)
{
    // The subscriber has to be new: a broker sets the retain flag on messages it delivers because
    // of a fresh subscription, while a client already subscribed gets the same publish without the
    // flag.
    MqttTestClient late(broker);
    MqttMessage m;
    return late.subscribe(topic) && late.waitForTopic(topic, &m) && m.retain;
}

}  // namespace

TEST_F(ServicePlugin, EntryPointTexts)
{
    EXPECT_STREQ(getServerDescription(), "MQTTService");
    EXPECT_STREQ(getServerVersion(), "0.0.1");
    getTALVIKLibrary();
    int calls = 0;
    registerMessage([&](const char*, unsigned, const char*) { ++calls; });
    // Stops the test here if nothing was registered, because calling an empty function would
    // throw.
    ASSERT_TRUE(messge);
    messge("x", 1, "y");
    EXPECT_EQ(calls, 1);
    // The registered lambda refers to the local `calls`, so it must be removed before the test
    // returns and that variable is gone.
    registerMessage(nullptr);
}

TEST_F(ServicePlugin, FileErrorsAndEmptyService)
{
    // Must come first, since every call of initialize() below leaves a file in the folder.
    EXPECT_FALSE(serverInitialize((dir_.path() + "/").c_str()));  // no file
    EXPECT_FALSE(initialize("<MQTTService><MQTTServiceTask>"));   // malformed
    EXPECT_FALSE(initialize("<Other/>"));                           // wrong root
    // A root without tasks is a valid configuration: it loads, starts and stops like any other.
    EXPECT_TRUE(initialize("<MQTTService/>"));
    EXPECT_EQ(ServiceFrame::instance().taskCount(), 0u);
    EXPECT_TRUE(serverStart());
    serverStop();
    serverClose();
    serverClose();  // a second close finds nothing to do
}

TEST_F(ServicePlugin, ConnectionSettingsFromTheFile)
{
    addVirtual("v", 6, "1");
    // Task 1 leaves everything to the defaults, task 2 gives half of each pair (user without
    // password, will topic without payload), and task 3 gives both halves.
    ASSERT_TRUE(initialize(R"(<MQTTService>
  <MQTTServiceTask><TaskID>1</TaskID></MQTTServiceTask>
  <MQTTServiceTask><TaskID>2</TaskID>
    <Broker><IP>10.0.0.9</IP><Keepalive>15</Keepalive><ClientID> c2 </ClientID>
      <Username>u</Username><Password></Password><isSecure>0</isSecure><CertFile>c.crt</CertFile></Broker>
    <WillTopic>w</WillTopic><Will></Will></MQTTServiceTask>
  <MQTTServiceTask><TaskID>3</TaskID>
    <Broker><Username>u</Username><Password>p</Password><isSecure>1</isSecure><KeyFile>k.key</KeyFile></Broker>
    <WillTopic>w</WillTopic><Will>gone</Will></MQTTServiceTask>
  <MQTTServiceTask><TaskName>no id</TaskName></MQTTServiceTask>
</MQTTService>)"));
    // Four entries but three tasks: the one without a TaskID is left out and does not make the
    // load fail.
    EXPECT_EQ(ServiceFrame::instance().taskCount(), 3u);

    MQTTConnKey k1 = task(1)->buildConnKey();
    EXPECT_EQ(k1.host, "127.0.0.1");
    EXPECT_EQ(k1.port, 1883);
    EXPECT_EQ(k1.keepalive, 60);
    // Without a ClientID the task makes up its own. Only the first seven characters are fixed
    // here.
    EXPECT_EQ(k1.clientId.substr(0, 7), "TKV0001");

    MQTTConnKey k2 = task(2)->buildConnKey();
    EXPECT_EQ(k2.host, "10.0.0.9");
    EXPECT_EQ(k2.keepalive, 15);
    // The blanks around " c2 " in the file are trimmed.
    EXPECT_EQ(k2.clientId, "c2");
    EXPECT_EQ(k2.username, "");  // user without password: no credentials
    EXPECT_EQ(k2.willTopic, "");  // will topic without payload: no will
    // isSecure decides about TLS; naming a CertFile does not switch it on.
    EXPECT_FALSE(k2.tls);

    MQTTConnKey k3 = task(3)->buildConnKey();
    EXPECT_EQ(k3.username, "u");
    EXPECT_EQ(k3.password, "p");
    EXPECT_TRUE(k3.tls);
    EXPECT_EQ(k3.keyFile, "k.key");
    EXPECT_EQ(k3.willTopic, "w");
    EXPECT_EQ(k3.willPayload, "gone");
}

TEST_F(ServicePlugin, LaterTaskWithTheSameIdReplacesTheEarlier)
{
    ASSERT_TRUE(initialize(R"(<MQTTService>
  <MQTTCustomServiceTask><TaskID>5</TaskID><Context>t</Context></MQTTCustomServiceTask>
  <MQTTServiceTask_JSON><TaskID>5</TaskID></MQTTServiceTask_JSON>
  <MQTTServiceTask><TaskID>5</TaskID></MQTTServiceTask>
</MQTTService>)"));
    EXPECT_EQ(ServiceFrame::instance().taskCount(), 1u);
    // All three entries carry TaskID 5, and the survivor is the custom task, which stands first in
    // the file. "Later" therefore does not mean further down in the file, so moving entries around
    // is no way to choose the winner.
    EXPECT_NE(dynamic_cast<MQTTServiceTask_Custom*>(task(5)), nullptr);
}

TEST_F(ServicePlugin, PlainTaskPublishesAndReceivesAndSurvivesBrokerRestart)
{
    MosquittoBroker mqtt;
    AbstractVariable* temp = addVirtual("temp", 11, "21.5");
    AbstractVariable* label = addVirtual("label", 12, "idle");
    addVirtual("quiet", 6, "3");
    // Each mapping covers one case: `temp` goes both ways, `label` only receives, `nosuchvariable`
    // names nothing registered, and `quiet` has a PubTopic but Property 0, which must keep it from
    // being published.
    ASSERT_TRUE(initialize(R"(<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>50</ScanRate>)" +
                           broker(mqtt.port(), "<ClientID> gw-plain </ClientID>") + R"(
  <MQTTMapping><Name>temp</Name><PubTopic>gw/temp</PubTopic><SubTopic>gw/temp/set</SubTopic>
    <PubQoS>1</PubQoS><SubQoS>1</SubQoS><DataType>11</DataType><Property>3</Property><Retain>1</Retain></MQTTMapping>
  <MQTTMapping><Name>label</Name><SubTopic>gw/label/set</SubTopic><DataType>12</DataType><Property>2</Property></MQTTMapping>
  <MQTTMapping><Name>nosuchvariable</Name><PubTopic>gw/none</PubTopic><DataType>6</DataType><Property>1</Property></MQTTMapping>
  <MQTTMapping><Name>quiet</Name><PubTopic>gw/quiet</PubTopic><DataType>6</DataType><Property>0</Property></MQTTMapping>
</MQTTServiceTask></MQTTService>)"));
    auto* plain = dynamic_cast<MQTTServiceTask*>(task(1));
    ASSERT_NE(plain, nullptr);
    // Four mappings are in the file. The one with the unknown variable is dropped, while `quiet`
    // still counts although it does nothing.
    EXPECT_EQ(plain->mappings().size(), 3u);
    EXPECT_EQ(plain->clientId(), "gw-plain");

    MqttTestClient client(mqtt);
    // Subscribed before the start so that no early message is missed. The wildcard also covers
    // gw/quiet, without which the check at the end would prove nothing. QoS 1 is needed here
    // because a broker delivers at the lower of the publish and subscription QoS.
    ASSERT_TRUE(client.subscribe("gw/#", 1));
    ASSERT_TRUE(serverStart());
    MqttMessage m;
    ASSERT_TRUE(client.waitForTopic("gw/temp", &m)) << mqtt.log();
    EXPECT_EQ(m.payload, "21.5");
    EXPECT_EQ(m.qos, 1);

    ASSERT_TRUE(client.publish("gw/temp/set", "30", 1));
    // The full round trip: the received text is written to the variable, and a following scan sees
    // 21.5 become 30 and publishes it. The payload is part of the condition because 21.5 has
    // already arrived on this topic.
    ASSERT_TRUE(client.waitForMessage([](const MqttMessage& x) { return x.topic == "gw/temp" && x.payload == "30"; }));
    EXPECT_EQ(valueOf(temp).convert<double>(), 30.0);

    // Bad payloads leave the variables alone; nothing crashes.
    ASSERT_TRUE(client.publish("gw/temp/set", "warm", 1));
    ASSERT_TRUE(client.publish("gw/temp/set", "", 1));
    ASSERT_TRUE(client.publish("gw/label/set", std::string(256 * 1024, 'x'), 1));
    ASSERT_TRUE(client.publish("gw/label/set", "busy", 1));
    // "busy" is sent last, so its arrival marks that the bad payloads before it have had their
    // turn, and `temp` can be checked without a fixed sleep.
    ASSERT_TRUE(waitFor([&] { return valueOf(label).convert<std::string>() == "busy"; }));
    EXPECT_EQ(valueOf(temp).convert<double>(), 30.0);

    // After a broker restart the connection comes back and the value is
    // published again (the broker keeps nothing: no persistence).
    mqtt.stop();
    mqtt.start();
    MqttTestClient again(mqtt);
    ASSERT_TRUE(again.subscribe("gw/temp", 1));
    MqttMessage after;
    // The long limit leaves room for the task's connection to notice the loss and retry.
    ASSERT_TRUE(again.waitForTopic("gw/temp", &after, std::chrono::seconds(30))) << mqtt.log();
    // 30 and not the initial 21.5: the variable kept the received value, and it is sent again
    // although it did not change.
    EXPECT_EQ(after.payload, "30");
    EXPECT_TRUE(retainedOn(mqtt, "gw/temp"));
    // Checked last, so that `quiet` had the whole first broker run in which to show up wrongly.
    for (const auto& x : client.messages())
        EXPECT_NE(x.topic, "gw/quiet");
    serverStop();
}

// A message larger than its task takes (plain value or JSON document) is
// refused before anything of it is converted: the variables keep their
// values, and standard error names the task, topic and size once for a
// burst on one topic. A message of just the limit is taken.
TEST_F(ServicePlugin, MessagesOverTheSizeLimitAreRefusedAndReportedOnce)
{
    MosquittoBroker mqtt;
    AbstractVariable* label = addVirtual("label", 12, "0");
    AbstractVariable* n = addVirtual("n", 6, "0");
    AbstractVariable* done = addVirtual("done", 6, "0");
    AbstractVariable* a = addVirtual("a", 6, "0");
    AbstractVariable* b = addVirtual("b", 6, "0");
    auto plain = [](const std::string& name, int type) {
        return "<MQTTMapping><Name>" + name + "</Name><SubTopic>in/" + name + "</SubTopic><DataType>" +
               std::to_string(type) + "</DataType><Property>2</Property></MQTTMapping>";
    };
    auto json = [](const std::string& name) {
        return "<MQTTMapping><Alias>" + name + "</Alias><Name>" + name + "</Name><DataType>6</DataType></MQTTMapping>";
    };
    // One plain and one JSON task against the same broker, so that both kinds of message meet the
    // limit in a single run.
    ASSERT_TRUE(initialize("<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>50</ScanRate>" +
                           broker(mqtt.port()) + plain("label", 12) + plain("n", 6) + plain("done", 6) +
                           "</MQTTServiceTask><MQTTServiceTask_JSON><TaskID>2</TaskID><ScanRate>50</ScanRate>" +
                           broker(mqtt.port()) + "<PubTopic>json/out</PubTopic><SubTopic>json/in</SubTopic>" +
                           json("a") + json("b") + "</MQTTServiceTask_JSON></MQTTService>"));
    auto text = [](AbstractVariable* v) { return valueOf(v).convert<std::string>(); };
    // Results are collected in flags while standard error is captured. An ASSERT that failed in
    // between would return with the capture still open, hiding the output and breaking the next
    // capture.
    bool ready = false, atLimitTaken = false, overLimitHandled = false;
    testing::internal::CaptureStderr();
    {
        MqttTestClient client(mqtt);
        // A message published before the task has subscribed would be lost, so the broker's log is
        // watched for both subscriptions. The leading tab and the trailing " (QoS" make the whole
        // topic match, not just part of a longer one.
        ready = serverStart() && waitFor([&] {
                    return mqtt.log().find("\tin/done (QoS") != std::string::npos &&
                           mqtt.log().find("\tjson/in (QoS") != std::string::npos;
                });
        atLimitTaken = ready && sizelimit::publishAtLimits(client) && waitFor([&] {
            return sizelimit::isLabelAtLimit(text(label)) && text(a) == "4";
        }, sizelimit::kHandledWithin);
        // The variables waited for here are not the ones that must stay unchanged. `done` at 1 and
        // `a` at 5 show that the tasks still take messages, after which `n` and `b` can be judged.
        overLimitHandled = atLimitTaken && sizelimit::publishOverLimits(client) && waitFor([&] {
            return text(done) == "1" && text(a) == "5";
        }, sizelimit::kHandledWithin);
    }
    serverStop();
    // Read only after serverStop(), so that reports printed by the service until its end are
    // included.
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready) << mqtt.log();
    ASSERT_TRUE(atLimitTaken);
    ASSERT_TRUE(overLimitHandled);
    EXPECT_TRUE(sizelimit::isLabelAtLimit(text(label)));
    EXPECT_EQ(text(n), "0");
    // `n` and `b` still hold their starting 0, so nothing from the refused messages reached them,
    // not even part of a document.
    EXPECT_EQ(text(b), "0");
    sizelimit::expectRefusalReports(printed, "[MQTT] ERROR: task#");
}

TEST_F(ServicePlugin, JsonAndTemplateTasksShareOneConnection)
{
    MosquittoBroker mqtt;
    AbstractVariable* level = addVirtual("level", 4, "12");
    addVirtual("run", 1, "1");
    // All three tasks use this same text, client id included. A difference in one of the settings
    // would call for a separate connection.
    const std::string shared = broker(mqtt.port(), "<ClientID>gw</ClientID>");
    ASSERT_TRUE(initialize(R"(<MQTTService>
  <MQTTServiceTask_JSON><TaskID>2</TaskID><ScanRate>50</ScanRate>)" + shared + R"(
    <PubTopic>plant/</PubTopic><SubTopic>plant/in</SubTopic><CustomFormatter>101</CustomFormatter>
    <QMXData><CompanyId>9</CompanyId><EquipmentId>E1</EquipmentId><MessageCatalogId>7</MessageCatalogId></QMXData>
    <MQTTMapping><Alias>lvl</Alias><Name>level</Name><DataType>4</DataType></MQTTMapping>
    <MQTTMapping><Alias>on</Alias><Name>run</Name><DataType>1</DataType></MQTTMapping>
  </MQTTServiceTask_JSON>
  <MQTTServiceTask_JSON><TaskID>4</TaskID><ScanRate>50</ScanRate>)" + shared + R"(
    <PubTopic>plant/normal</PubTopic><Retain>1</Retain>
    <MQTTMapping><Alias>lvl</Alias><Name>level</Name><DataType>4</DataType></MQTTMapping>
  </MQTTServiceTask_JSON>
  <MQTTCustomServiceTask><TaskID>3</TaskID><ScanRate>100</ScanRate>)" + shared + R"(
    <PubTopic>plant/text</PubTopic><Context>level=$level$</Context></MQTTCustomServiceTask>
</MQTTService>)"));
    // Three tasks, one pool entry. The connections already exist after loading, before
    // serverStart().
    EXPECT_EQ(MQTTConnectionPool::instance()->size(), 1u);
    EXPECT_EQ(task(2)->connection(), task(3)->connection());

    MqttTestClient client(mqtt);
    ASSERT_TRUE(client.subscribe("plant/#"));
    ASSERT_TRUE(serverStart());
    MqttMessage qmx, normal, text;
    // With this formatter the topic is built: the PubTopic "plant/" is only the front part, and
    // the message catalog id from QMXData follows it.
    ASSERT_TRUE(client.waitForTopic("plant/MessageCatalogId=7&Type=Message", &qmx)) << mqtt.log();
    EXPECT_NE(qmx.payload.find("\"companyId\":9,"), std::string::npos) << qmx.payload;
    EXPECT_NE(qmx.payload.find("\"lvl\":12,\"on\":1}"), std::string::npos) << qmx.payload;
    ASSERT_TRUE(client.waitForTopic("plant/normal", &normal));
    // Task 4 sets no CustomFormatter, so the same variable comes out in the default layout and on
    // the PubTopic exactly as configured.
    EXPECT_EQ(normal.payload,
              R"({"Variable":[{"Name":"lvl","Attribute":"RW","DataType":"Int16","Value":12,"Quality":"Good"}]})");
    EXPECT_TRUE(retainedOn(mqtt, "plant/normal"));
    ASSERT_TRUE(client.waitForTopic("plant/text", &text));
    EXPECT_EQ(text.payload, "level=12");

    // The value arrives as a JSON string and still has to become the number -7. The second key has
    // no mapping and must not disturb the first.
    ASSERT_TRUE(client.publish("plant/in", R"({"lvl":"-7","equipmentRunStatus":0})", 1));
    ASSERT_TRUE(client.publish("plant/in", "{broken", 1));
    // The template task reads the same variable, so its next text shows the write made through the
    // JSON task. It also shows that the broken document did not stop the shared connection.
    ASSERT_TRUE(client.waitForMessage([](const MqttMessage& x) { return x.payload == "level=-7"; }));
    EXPECT_EQ(valueOf(level).convert<int>(), -7);
    serverStop();
}

TEST_F(ServicePlugin, InitialisingAgainEndsTheRunningTasksFirst)
{
    MosquittoBroker mqtt;
    addVirtual("n", 6, "1");
    const std::string config = R"(<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>0</ScanRate>)" +
                               broker(mqtt.port()) + R"(<MQTTMapping><Name>n</Name><PubTopic>r/n</PubTopic>
        <DataType>6</DataType><Property>1</Property></MQTTMapping></MQTTServiceTask></MQTTService>)";
    MqttTestClient client(mqtt);
    ASSERT_TRUE(client.subscribe("r/n"));
    ASSERT_TRUE(initialize(config));
    serverStart();
    ASSERT_TRUE(client.waitForTopic("r/n"));
    // The scanning task and its connection are replaced, not left running
    // on a connection the pool has dropped.
    ASSERT_TRUE(initialize(config));
    EXPECT_EQ(ServiceFrame::instance().taskCount(), 1u);
    EXPECT_EQ(MQTTConnectionPool::instance()->size(), 1u);
    // Drops what the first run sent; otherwise the old message would satisfy the wait below at
    // once.
    client.clear();
    serverStart();
    // The value is still 1, yet it is published, because the new task has no earlier value to
    // compare with.
    EXPECT_TRUE(client.waitForTopic("r/n"));
}

TEST_F(ServicePlugin, TlsTaskReadsCertificatesBesideTheWorkingFolder)
{
    BrokerOptions o;
    o.tls = true;
    // The broker turns away clients without a certificate, so a received message proves that the
    // task presented its own.
    o.requireCertificate = true;
    MosquittoBroker mqtt(o);
    namespace fs = std::filesystem;
    // Certificates/ lies next to `runtime`, which becomes the working folder. The XML gives bare
    // file names for certificate and key and does not mention the CA file, so all three must be
    // found through this layout.
    TempDir root;
    for (const char* d : {"runtime", "Certificates/MQTT/trusted", "Certificates/MQTT/client/certs",
                          "Certificates/MQTT/client/private"})
        fs::create_directories(root.file(d));
    fs::copy_file(mqtt.caFile(), root.file("Certificates/MQTT/trusted/ca.crt"));
    fs::copy_file(mqtt.clientCertFile(), root.file("Certificates/MQTT/client/certs/gw.crt"));
    fs::copy_file(mqtt.clientKeyFile(), root.file("Certificates/MQTT/client/private/gw.key"));
    fs::path previous = fs::current_path();
    fs::current_path(root.file("runtime"));

    addVirtual("n", 6, "5");
    // Kept in a flag, not asserted: the working folder belongs to the whole process, and an early
    // return would leave later tests in a folder that is about to be deleted.
    bool ok = initialize(R"(<MQTTService><MQTTServiceTask><TaskID>1</TaskID>)" +
                         broker(mqtt.port(), "<isSecure>1</isSecure><CertFile>gw.crt</CertFile><KeyFile>gw.key</KeyFile>") +
                         R"(<MQTTMapping><Name>n</Name><PubTopic>s/n</PubTopic><DataType>6</DataType>
                              <Property>1</Property></MQTTMapping></MQTTServiceTask></MQTTService>)");
    MqttTestClient client(mqtt);
    bool subscribed = client.subscribe("s/n");
    serverStart();
    MqttMessage m;
    bool received = client.waitForTopic("s/n", &m);
    serverStop();
    fs::current_path(previous);
    ASSERT_TRUE(ok && subscribed);
    ASSERT_TRUE(received) << mqtt.log();
    EXPECT_EQ(m.payload, "5");
}

// At scan rate 0 a scan starts only once the previous scan's messages are
// written: with the broker frozen the library's queue stops growing (the
// scans stop), and stopping does not wait for the broker to take the queue.
TEST_F(ServicePlugin, ScanRateZeroWaitsForTheConnectionAndStopsWithoutDraining)
{
    MosquittoBroker mqtt;
    // One mapping reads this variable once per scan, so its read count serves as the scan count.
    // At 16 KiB per message the socket buffers fill quickly.
    auto* counted = new ScriptedVariable(12, {{std::string(16 * 1024, 'x'), QUALITY_GOOD}});
    ASSERT_TRUE(addVariable(counted, "big"));
    // PublishAll keeps the unchanged text going out on every scan. Without it only the first scan
    // would send something, and there would be no backlog to wait for.
    ASSERT_TRUE(initialize(R"(<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>0</ScanRate>
        <PublishAll>1</PublishAll>)" + broker(mqtt.port()) + R"(<MQTTMapping><Name>big</Name><PubTopic>s/big</PubTopic>
        <DataType>12</DataType><Property>1</Property></MQTTMapping></MQTTServiceTask></MQTTService>)"));
    MqttTestClient client(mqtt);
    ASSERT_TRUE(client.subscribe("s/big"));
    serverStart();
    ASSERT_TRUE(client.waitForTopic("s/big")) << mqtt.log();

    // Frozen, the broker takes nothing; once the socket buffers are full
    // the task waits instead of scanning on into the library's queue.
    mqtt.pause();
    // The first second lets the buffers fill; only the second one is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int before = counted->reads();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int after = counted->reads();

    // Runs on its own thread so that a stop that hangs shows up as a timeout and does not block
    // the test.
    auto stopping = std::async(std::launch::async, [] { serverStop(); });
    bool stopped = stopping.wait_for(SharedMosqConnection::kStopGrace + std::chrono::seconds(5)) ==
                   std::future_status::ready;
    // Resumed before the final wait, so that a stop held up by the frozen broker can still finish
    // and the test ends with a failure instead of hanging.
    mqtt.resume();
    stopping.wait();
    // One more read is allowed, for a scan just getting under way when the first count was taken.
    EXPECT_LE(after - before, 1) << "scans went on while nothing was written";
    EXPECT_TRUE(stopped) << "stop waited for the frozen broker";
}
