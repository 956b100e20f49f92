// End to end: the runtime program with mqtt-service.so in its server
// folder, a TagStore.xml and an MQTTService.xml, on a private session bus,
// against a real broker: values go out on change, values received go into
// variables, D-Bus writes go out again, and SIGTERM ends it cleanly, also
// while brokers that cannot be reached hold connection attempts; a large
// JSON document costs bounded memory, a plain message over the size limit
// no more than the library's copies; text that is not UTF-8 (fed by the
// MQTT driver) still gives valid JSON documents.
#include "SizeLimitMessages.h"
#include "testsupport/MosquittoBroker.h"
#include "testsupport/ProcessMemory.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/SilentListener.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using namespace testsupport;

TEST(MqttServiceRuntime, PublishesReceivesAndStopsWithTheRuntime)
{
    SessionBus bus;
    MosquittoBroker broker;
    RuntimeFolder work;
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    work.write("project/TagStore.xml",
               "<DataTable><Data><Identifier>1</Identifier><NameId>Setpoint</NameId><Type>6</Type>"
               "<Access>2</Access><Size>1</Size><DefaultValue>10</DefaultValue></Data></DataTable>");
    work.write("project/plugin/server/MQTTService.xml",
               "<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>50</ScanRate>"
               "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(broker.port()) + "</Port></Broker>"
               "<MQTTMapping><Name>Setpoint</Name><PubTopic>gw/sp</PubTopic><SubTopic>gw/sp/set</SubTopic>"
               "<DataType>6</DataType><Property>3</Property></MQTTMapping>"
               "</MQTTServiceTask></MQTTService>");

    MqttTestClient client(broker);
    ASSERT_TRUE(client.subscribe("gw/sp", 1));
    Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());

    MqttMessage m;
    ASSERT_TRUE(client.waitForTopic("gw/sp", &m, 60s)) << readFile(work.file("stderr.log"));
    EXPECT_EQ(m.payload, "10");

    VariableService service(work);
    ASSERT_TRUE(client.publish("gw/sp/set", "25", 1));
    ASSERT_TRUE(waitFor([&] { return service.read("Setpoint").value == "25"; }, 30s));
    ASSERT_TRUE(client.waitForMessage([](const MqttMessage& x) { return x.payload == "25"; }, nullptr, 30s));

    ASSERT_TRUE(service.write("Setpoint", "33"));
    ASSERT_TRUE(client.waitForMessage([](const MqttMessage& x) { return x.payload == "33"; }, nullptr, 30s));

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(60s), 0) << readFile(work.file("stderr.log"));
    EXPECT_NE(readFile(work.file("stderr.log")).find("[MQTT] new connection 127.0.0.1:"), std::string::npos);
}

// Brokers that cannot be reached do not hold the stop: one task connects
// to a listener that drops its SYNs, one with TLS to a listener that never
// answers the handshake, both with a long keepalive; SIGTERM while both
// are still connecting ends the runtime at once with status 0.
TEST(MqttServiceRuntime, StopEndsConnectionAttemptsToUnreachableBrokersAtOnce)
{
    SessionBus bus;
    BrokerOptions tls;
    tls.tls = true;
    MosquittoBroker certificates(tls);  // for its CA file
    SilentListener dropsSyns(true);
    SilentListener neverAnswers(false);

    // The runtime works in runtime/; the certificates lie in
    // Certificates/MQTT/ beside it.
    RuntimeFolder root;
    root.write("Certificates/MQTT/trusted/ca.crt", readFile(certificates.caFile()));
    root.write("runtime/project/TagStore.xml",
               "<DataTable><Data><Identifier>1</Identifier><NameId>A</NameId><Type>6</Type>"
               "<Access>2</Access><Size>1</Size><DefaultValue>1</DefaultValue></Data></DataTable>");
    auto task = [](int id, int port, const std::string& extra) {
        return "<MQTTServiceTask><TaskID>" + std::to_string(id) + "</TaskID><ScanRate>50</ScanRate>"
               "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(port) + "</Port><Keepalive>60</Keepalive>" +
               extra + "</Broker><MQTTMapping><Name>A</Name><PubTopic>t/" + std::to_string(id) +
               "</PubTopic><DataType>6</DataType><Property>1</Property></MQTTMapping></MQTTServiceTask>";
    };
    root.write("runtime/project/plugin/server/MQTTService.xml",
               "<MQTTService>" + task(1, dropsSyns.port(), "") + task(2, neverAnswers.port(), "<isSecure>1</isSecure>") +
                   "</MQTTService>");
    std::filesystem::create_directories(root.file("runtime/plugin/server"));
    root.addPlugin(MQTT_SERVICE_PATH, "runtime/plugin/server/mqtt-service.so");
    ProcessOptions options = root.runtimeOptions();
    options.workingDirectory = root.file("runtime");

    Process runtime({RUNTIME_PROGRAM}, options);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(runtime.running()) << readFile(root.file("stderr.log"));
    const StopResult stop = terminate(runtime);
    EXPECT_EQ(stop.status, 0) << readFile(root.file("stderr.log"));
    EXPECT_LT(stop.milliseconds, 5000);
    const std::string log = readFile(root.file("stderr.log"));
    EXPECT_NE(log.find("[MQTT] new connection 127.0.0.1:" + std::to_string(neverAnswers.port())), std::string::npos)
        << log;
    EXPECT_EQ(log.find("not connecting"), std::string::npos) << log;
}

// Brokers that accept the session and then stop reading (frozen with full
// buffers) hold no more than one grace period together: four connections
// each with 8 MB (more than the socket buffers hold) queued behind their
// DISCONNECT, and SIGTERM still ends the
// runtime within 5 s with status 0.
TEST(MqttServiceRuntime, FrozenBrokersWithFullBuffersShareOneStopGrace)
{
    SessionBus bus;
    ScriptedBroker frozen(ScriptedBroker::Mode::Freeze);
    RuntimeFolder work;
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    work.write("project/TagStore.xml",
               "<DataTable><Data><Identifier>1</Identifier><NameId>T</NameId><Type>12</Type><Access>2</Access>"
               "<DefaultValue>" + std::string(8 << 20, 'x') + "</DefaultValue></Data></DataTable>");
    std::string tasks;
    for (int id = 1; id <= 4; ++id)
        tasks += "<MQTTServiceTask><TaskID>" + std::to_string(id) + "</TaskID><ScanRate>50</ScanRate>"
                 "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(frozen.port()) + "</Port></Broker>"
                 "<MQTTMapping><Name>T</Name><PubTopic>t</PubTopic><DataType>12</DataType><Property>1</Property>"
                 "</MQTTMapping></MQTTServiceTask>";
    work.write("project/plugin/server/MQTTService.xml", "<MQTTService>" + tasks + "</MQTTService>");

    Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
    ASSERT_TRUE(waitFor([&] { return frozen.connects() == 4; }, 60s)) << readFile(work.file("stderr.log"));
    std::this_thread::sleep_for(2s);  // every task hands its value over
    ASSERT_TRUE(runtime.running()) << readFile(work.file("stderr.log"));
    const StopResult stop = terminate(runtime);
    EXPECT_EQ(stop.status, 0) << readFile(work.file("stderr.log"));
    EXPECT_LT(stop.milliseconds, 5000);
    const std::string log = readFile(work.file("stderr.log"));
    EXPECT_NE(log.find("queue not written within 2s"), std::string::npos) << log;
}

// A JSON task reads a 22 MB document without taking many times its size in
// memory, applies it, and applies the next normal document.
TEST(MqttServiceRuntime, LargeDocumentIsReadWithinBoundedMemory)
{
    SessionBus bus;
    MosquittoBroker broker;
    RuntimeFolder work;
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    work.write("project/TagStore.xml",
               "<DataTable><Data><Identifier>1</Identifier><NameId>A</NameId><Type>6</Type>"
               "<Access>2</Access><Size>1</Size><DefaultValue>1</DefaultValue></Data></DataTable>");
    work.write("project/plugin/server/MQTTService.xml",
               "<MQTTService><MQTTServiceTask_JSON><TaskID>1</TaskID><ScanRate>50</ScanRate>"
               "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(broker.port()) + "</Port></Broker>"
               "<PubTopic>json/out</PubTopic><SubTopic>json/in</SubTopic>"
               "<MQTTMapping><Alias>a</Alias><Name>A</Name><DataType>6</DataType></MQTTMapping>"
               "</MQTTServiceTask_JSON></MQTTService>");
    MqttTestClient client(broker);
    ASSERT_TRUE(client.subscribe("json/out"));
    ProcessOptions options = work.runtimeOptions();
    limitSanitizerQuarantine(options);
    Process runtime({RUNTIME_PROGRAM}, options);
    ASSERT_TRUE(client.waitForTopic("json/out", nullptr, 60s)) << readFile(work.file("stderr.log"));

    VariableService service(work);
    const long before = statusKb(runtime.pid(), "VmRSS");
    const std::string document = largeVariableDocument(22 << 20, R"({"Name":"a","Value":4})");
    ASSERT_TRUE(client.publish("json/in", document, 1));
    EXPECT_TRUE(waitFor([&] { return service.read("A").value == "4"; }, 60s));
    ASSERT_TRUE(client.publish("json/in", R"({"Variable":[{"Name":"a","Value":5}]})", 1));
    EXPECT_TRUE(waitFor([&] { return service.read("A").value == "5"; }, 30s));
    const long peakGrowthMb = (statusKb(runtime.pid(), "VmHWM") - before) / 1024;
    EXPECT_LT(peakGrowthMb, 100) << "document of " << document.size() / (1 << 20) << " MB";

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(30s), 0) << readFile(work.file("stderr.log"));
}

// Bytes that are not UTF-8, received by the driver's plain subscription
// into a text variable, go out in the service's Normal and QMX documents
// as U+FFFD: both stay valid for a strict JSON parser.
TEST(MqttServiceRuntime, TextThatIsNotUtf8StillGivesValidJsonDocuments)
{
    SessionBus bus;
    MosquittoBroker broker;
    RuntimeFolder work;
    work.addPlugin(MQTT_DRIVER_PATH, "plugin/driver/mqtt-driver.so");
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    const std::string port = std::to_string(broker.port());
    work.write("project/TagStore.xml",
               "<DataTable><Data><Identifier>0</Identifier><NameId>T</NameId><Type>12</Type><Access>2</Access>"
               "<DefaultValue>start</DefaultValue></Data></DataTable>");
    work.write("project/plugin/driver/MQTT.dri",
               "<MQTTDriver><MQTTTask><TaskID>1</TaskID><Connecter><IP>127.0.0.1</IP><Port>" + port +
                   "</Port></Connecter><MQItem><Name>T</Name><SubTopic>raw/t</SubTopic><DataType>12</DataType>"
                   "<Property>1</Property></MQItem></MQTTTask></MQTTDriver>");
    auto task = [&](int id, const std::string& layout) {
        return "<MQTTServiceTask_JSON><TaskID>" + std::to_string(id) + "</TaskID><ScanRate>50</ScanRate>"
               "<Broker><IP>127.0.0.1</IP><Port>" + port + "</Port></Broker>" + layout +
               "<MQTTMapping><Alias>t</Alias><Name>T</Name><DataType>12</DataType></MQTTMapping>"
               "</MQTTServiceTask_JSON>";
    };
    work.write("project/plugin/server/MQTTService.xml",
               "<MQTTService>" + task(1, "<PubTopic>json/normal</PubTopic>") +
                   task(2, "<PubTopic>json/qmx/</PubTopic><CustomFormatter>101</CustomFormatter>"
                           "<QMXData><CompanyId>1</CompanyId><EquipmentId>E</EquipmentId>"
                           "<MessageCatalogId>2</MessageCatalogId></QMXData>") +
                   "</MQTTService>");
    MqttTestClient client(broker);
    ASSERT_TRUE(client.subscribe("json/#"));
    Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
    ASSERT_TRUE(client.waitForTopic("json/normal", nullptr, 60s)) << readFile(work.file("stderr.log"));
    ASSERT_TRUE(waitFor([&] { return broker.log().find("raw/t (QoS") != std::string::npos; }, 30s));

    ASSERT_TRUE(client.publish("raw/t", "ok\xFF\xFE", 1));
    for (const std::string topic : {"json/normal", "json/qmx/MessageCatalogId=2&Type=Message"}) {
        MqttMessage m;
        ASSERT_TRUE(client.waitForMessage(
            [&](const MqttMessage& x) { return x.topic == topic && x.payload.find("ok") != std::string::npos; }, &m,
            30s))
            << topic;
        nlohmann::json document;
        ASSERT_NO_THROW(document = nlohmann::json::parse(m.payload)) << m.payload;
        EXPECT_EQ(topic == "json/normal" ? document["Variable"][0]["Value"] : document["t"],
                  "ok\xEF\xBF\xBD\xEF\xBF\xBD")
            << m.payload;
    }
    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(30s), 0) << readFile(work.file("stderr.log"));
}

// A plain message far over the size limit is refused and costs the
// runtime no more than the library's copies of it, whatever variable its
// topic feeds (a text variable took three more copies, a number one more
// before the conversion refused it).
TEST(MqttServiceRuntime, OversizedPlainMessagesCostOnlyTheLibrarysCopies)
{
    SessionBus bus;
    MosquittoBroker broker;
    RuntimeFolder work;
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    work.write("project/TagStore.xml", sizelimit::plainTagStore(1));
    std::string mappings;
    for (const auto& [name, type] : sizelimit::plainVariables())
        mappings += "<MQTTMapping><Name>" + name + "</Name><SubTopic>in/" + name + "</SubTopic><DataType>" +
                    std::to_string(type) + "</DataType><Property>2</Property></MQTTMapping>";
    work.write("project/plugin/server/MQTTService.xml",
               "<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>50</ScanRate>"
               "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(broker.port()) + "</Port></Broker>" + mappings +
                   "</MQTTServiceTask></MQTTService>");
    ProcessOptions options = work.runtimeOptions();
    limitSanitizerQuarantine(options);
    Process runtime({RUNTIME_PROGRAM}, options);
    ASSERT_TRUE(waitFor([&] { return broker.log().find("\tin/done (QoS") != std::string::npos; }, 60s))
        << readFile(work.file("stderr.log"));

    VariableService service(work);
    MqttTestClient client(broker);
    const long before = statusKb(runtime.pid(), "VmRSS");
    ASSERT_TRUE(sizelimit::publishOversizedPlainValues(client));
    ASSERT_TRUE(waitFor([&] { return service.read("done").value == "1"; }, 60s));
    const long peakGrowthMb = (statusKb(runtime.pid(), "VmHWM") - before) / 1024;
    EXPECT_LT(peakGrowthMb, kOversizedMessagePeakMb);
    EXPECT_EQ(service.read("label").value, "0");
    EXPECT_EQ(service.read("n").value, "0");

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(30s), 0);
    const std::string log = readFile(work.file("stderr.log"));
    const std::string refused =
        "message on topic 'in/label' refused: " + std::to_string(kOversizedMessageBytes) + " bytes";
    EXPECT_NE(log.find(refused), std::string::npos) << log;
}
