// The driver against a real mosquitto broker: MQTT.dri read by
// driverInitialize, topics feeding variables, writes publishing, quality on
// connection loss and recovery, client identifiers, credentials and TLS.
#include "DriverTestSupport.h"
#include "SizeLimitMessages.h"

#include "mqttdriver/MQTTConfig.h"
#include "mqttdriver/MQTTTask.h"
#include "plugin_abi/DriverEntryPoints.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using namespace mqtttest;
using Poco::Dynamic::Var;
using testsupport::MosquittoBroker;
using testsupport::MqttMessage;
using testsupport::MqttTestClient;

// Parses two nearly empty tasks and compares what was left out with the defaults. The first task
// spells its id element taskid, which must still fill TaskID.
TEST(MqttDriverConfig, RecordsKeepDefaultsForMissingElements)
{
    MQTTDriverImpl config;
    config.FromXMLString("<MQTTDriver><MQTTTask><taskid>4</taskid><MQItem><Name>v</Name></MQItem></MQTTTask>"
                         "<MQTTTask_JSON><TaskID>5</TaskID><Connecter><Port>1999</Port></Connecter></MQTTTask_JSON>"
                         "</MQTTDriver>");
    // Asserted, not just expected, because the lines below index into both lists.
    ASSERT_EQ(config.Tasks.size(), 1u);
    ASSERT_EQ(config.JsonTasks.size(), 1u);
    const MQTTTaskImpl& plain = *config.Tasks[0];
    EXPECT_EQ(plain.TaskID, 4);
    EXPECT_EQ(plain.Connecter.IP, "127.0.0.1");
    EXPECT_EQ(plain.Connecter.Port, 1883);
    EXPECT_EQ(plain.Connecter.Keepalive, 60);
    EXPECT_EQ(plain.Connecter.isSecure, 0);
    EXPECT_TRUE(plain.Connecter.ClientID.empty() && plain.Connecter.Username.empty() &&
                plain.Connecter.Password.empty() && plain.Connecter.CACertFile.empty() &&
                plain.Connecter.CertFile.empty() && plain.Connecter.KeyFile.empty());
    ASSERT_EQ(plain.Items.size(), 1u);
    const MQTTItemImpl& item = *plain.Items[0];
    EXPECT_EQ(item.Name, "v");
    EXPECT_EQ(item.DataType, 0);
    EXPECT_EQ(item.Property, 0);
    EXPECT_EQ(item.PubQoS + item.SubQoS + item.Retain, 0);
    const MQTTTaskImpl_JSON& json = *config.JsonTasks[0];
    // A Connecter element that gives only the port replaces that one default; the address next to
    // it stays.
    EXPECT_EQ(json.Connecter.Port, 1999);
    EXPECT_EQ(json.Connecter.IP, "127.0.0.1");
    EXPECT_TRUE(json.SubTopic.empty() && json.PubTopic.empty());
    EXPECT_EQ(json.SubQoS + json.PubQoS + json.Retain, 0);
}

// Goes through a missing, a broken, an empty and a filled configuration in one process. The task
// list outlives each driverInitialize() call, so the count is checked after every step.
TEST(MqttDriverConfig, InitializeReportsUnreadableFilesAndBuildsTasks)
{
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/";
    EXPECT_FALSE(driverInitialize(folder.c_str()));  // no MQTT.dri
    EXPECT_EQ(getTaskCount(), 0u);

    // The document ends inside open elements, so it cannot be parsed, and no task may be left
    // behind.
    dir.write("MQTT.dri", "<MQTTDriver><MQTTTask>");
    EXPECT_FALSE(driverInitialize(folder.c_str()));
    EXPECT_EQ(getTaskCount(), 0u);

    // An empty root element is a valid configuration without tasks, so this succeeds where the
    // broken file failed.
    dir.write("MQTT.dri", "<MQTTDriver/>");
    EXPECT_TRUE(driverInitialize(folder.c_str()));
    EXPECT_EQ(getTaskCount(), 0u);

    // Items of unknown variables are left out, the tasks are built; a
    // repeated TaskID keeps the later task.
    addVariable("known", 6);
    // Three tasks share two ids. The JSON task comes last with id 2 and takes the place of the
    // plain task 2, which gives the count of 2 below.
    dir.write("MQTT.dri", driverFile(plainTask(1, "", item("unknown", 6, 3, "a", "b")) +
                                     plainTask(2, "", item("known", 6, 1, "c")) +
                                     jsonTask(2, "", "", "", jsonItem("unknown", 6, "k"))));
    EXPECT_TRUE(driverInitialize(folder.c_str()));
    EXPECT_EQ(getTaskCount(), 2u);
    // The type of the task shows which of the two definitions of id 2 was kept.
    EXPECT_NE(dynamic_cast<MQTTTask_JSON*>(getTask(2)), nullptr);
    EXPECT_NE(dynamic_cast<MQTTTask*>(getTask(1)), nullptr);
    EXPECT_EQ(getTask(3), nullptr);
    EXPECT_STREQ(getDriverDescription(), "MQTT");
    EXPECT_STREQ(getDriverVersion(), "1.0.0");
    // driverClose releases the MQTT library and nothing else.
    driverClose();
    // The tasks are still there after driverClose(), so the test removes them itself and leaves an
    // empty list for the next one.
    EXPECT_EQ(getTaskCount(), 2u);
    removeAllTask();
}

// Runs one plain task whose items cover the properties: 1 subscribes, 2 publishes, 3 does both and
// 0 does neither. Besides the normal conversions it fixes the results for a shared topic, a
// wildcard topic and an empty topic.
TEST(MqttDriver, PlainTopicsFeedVariablesAndWritesPublish)
{
    MosquittoBroker broker;
    for (auto [name, type] : {std::pair<const char*, unsigned short>{"b", 1}, {"u8", 3}, {"i32", 6}, {"f", 11},
                              {"s", 12}, {"first", 6}, {"second", 6}, {"wild", 6}, {"pub", 11}, {"both", 6},
                              {"idle", 6}, {"noTopic", 6}})
        addVariable(name, type);
    // "first" and "second" subscribe to the same topic on purpose, and "noTopic" may subscribe but
    // names no topic.
    const std::string items = item("b", 1, 1, "in/b") + item("u8", 3, 1, "in/u8") + item("i32", 6, 1, "in/i32") +
                              item("f", 11, 1, "in/f") + item("s", 12, 1, "in/s") + item("first", 6, 1, "dup") +
                              item("second", 6, 1, "dup") + item("wild", 6, 1, "wild/#") +
                              item("pub", 11, 2, "", "out/pub") + item("both", 6, 3, "in/both", "out/both") +
                              item("idle", 6, 0, "in/idle", "out/idle") + item("noTopic", 6, 1, "");
    DriverRun run(driverFile(plainTask(1, connecter(broker), items)));
    ASSERT_TRUE(run.initialized());
    // The feeds are published once and not repeated, so a message sent before the broker knows the
    // subscription would be lost.
    for (const char* topic : {"in/b", "in/u8", "in/i32", "in/f", "in/s", "dup", "wild/#", "in/both"})
        ASSERT_TRUE(waitForSubscription(broker, topic)) << topic << broker.log();
    // connect_callback() skips the subscribe call for an empty topic but still marks the item
    // good.
    EXPECT_TRUE(waitForQuality("noTopic", QUALITY_GOOD));
    // With property 0, addItem() leaves the item out of the list that follows the connection, so
    // its quality keeps the initial state.
    EXPECT_EQ(variable("idle").second, QUALITY_UNCERTAIN);

    MqttTestClient client(broker);
    // "in/both" has to stay the last feed. Once its value has arrived, the messages before it have
    // been handled, and the checks for unchanged variables mean something.
    const std::pair<const char*, const char*> feeds[] = {
        {"in/b", "TRUE"}, {"in/u8", "300"}, {"in/i32", "12abc"}, {"in/f", "-0.5"}, {"in/s", "hello"},
        {"dup", "5"},     {"wild/x", "9"},  {"in/idle", "4"},    {"in/both", "3"},
    };
    for (const auto& feed : feeds)
        ASSERT_TRUE(client.publish(feed.first, feed.second));
    EXPECT_TRUE(waitForValue("both", "3"));
    EXPECT_TRUE(waitForValue("b", "true"));
    // 300 does not fit into 8 bits and keeps its low byte: 300 - 256 = 44.
    EXPECT_TRUE(waitForValue("u8", "44"));
    // The digits at the start are taken and the letters after them are ignored.
    EXPECT_TRUE(waitForValue("i32", "12"));
    EXPECT_TRUE(waitForValue("f", "-0.5"));
    EXPECT_TRUE(waitForValue("s", "hello"));
    EXPECT_TRUE(waitForValue("first", "5"));
    // Messages arrive in order, so by now the earlier ones were handled.
    EXPECT_EQ(variable("second").first.toString(), "0");
    // The item is stored under the text "wild/#", while the message arrives with the topic
    // "wild/x", so the lookup finds no item.
    EXPECT_EQ(variable("wild").first.toString(), "0");
    EXPECT_EQ(variable("idle").first.toString(), "0");

    // Subscribed before the first write, since the client would otherwise miss the message.
    ASSERT_TRUE(client.subscribe("out/#"));
    EXPECT_TRUE(write("pub", 12.5));
    MqttMessage message;
    ASSERT_TRUE(client.waitForTopic("out/pub", &message));
    EXPECT_EQ(message.payload, "12.5");
    EXPECT_TRUE(waitForValue("pub", "12.5"));
    // A bool goes out as 1, not as the word true.
    EXPECT_TRUE(write("both", true));
    ASSERT_TRUE(client.waitForTopic("out/both", &message));
    EXPECT_EQ(message.payload, "1");
    // An item without the publish property refuses writes; the variable
    // keeps its value.
    EXPECT_FALSE(write("idle", 8));
    // This item can subscribe but not publish, so the write fails and the received 12 must still
    // be there.
    EXPECT_FALSE(write("i32", 8));
    EXPECT_EQ(variable("i32").first.toString(), "12");
}

// Sends unusable payloads between two good values, 17 and 18. The arrival of 18 shows that the
// task still delivers after them.
TEST(MqttDriver, BadPlainPayloadsAreIgnored)
{
    MosquittoBroker broker;
    addVariable("n", 6);
    addVariable("flag", 1);
    DriverRun run(driverFile(plainTask(1, connecter(broker), item("n", 6, 1, "in/n") + item("flag", 1, 1, "in/flag"))));
    ASSERT_TRUE(waitForSubscription(broker, "in/n"));
    ASSERT_TRUE(waitForSubscription(broker, "in/flag"));
    MqttTestClient client(broker);
    ASSERT_TRUE(client.publish("in/n", "17"));
    ASSERT_TRUE(waitForValue("n", "17"));
    // Four different failures: no digits, a number beyond 32 bits, about a million digits, and an
    // empty payload, which message_callback() drops by its length.
    for (const std::string& bad : {std::string("abc"), std::string("99999999999"), std::string(1 << 20, '7'),
                                   std::string("")})
        ASSERT_TRUE(client.publish("in/n", bad));
    // Both flag messages go out before the 18 on the same connection, so they have been handled by
    // the time the flag is checked.
    ASSERT_TRUE(client.publish("in/flag", "yes"));
    ASSERT_TRUE(client.publish("in/flag", std::string(1 << 20, 'x')));
    ASSERT_TRUE(client.publish("in/n", "18"));
    EXPECT_TRUE(waitForValue("n", "18"));
    EXPECT_EQ(variable("flag").first.toString(), "false");
}

// A message larger than its task takes (plain value or JSON document) is
// refused before anything of it is converted: the variables keep their
// values, and standard output names the task, topic and size once for a
// burst on one topic. A message of just the limit is taken.
TEST(MqttDriver, MessagesOverTheSizeLimitAreRefusedAndReportedOnce)
{
    MosquittoBroker broker;
    for (auto [name, type] : {std::pair<const char*, unsigned short>{"label", 12}, {"n", 6}, {"done", 6}, {"a", 6},
                              {"b", 6}})
        addVariable(name, type);
    auto text = [](const char* name) { return variable(name).first.toString(); };
    // The results are kept in these flags and asserted after the capture has ended. A failing
    // ASSERT leaves the test at once, and inside the block it would leave standard output
    // captured.
    bool ready = false, atLimitTaken = false, overLimitHandled = false;
    // A keepalive the reading of a document of the limit cannot outlast
    // under the sanitizers on a busy machine: a broker that dropped the
    // silent client would drop the messages it had not yet delivered.
    const std::string connection = "<Connecter><IP>" + broker.host() + "</IP><Port>" + std::to_string(broker.port()) +
                                   "</Port><Keepalive>60</Keepalive></Connecter>";
    // The capture surrounds the whole driver run, so lines printed while the driver shuts down are
    // included too.
    testing::internal::CaptureStdout();
    {
        DriverRun run(driverFile(
            plainTask(1, connection,
                      item("label", 12, 1, "in/label") + item("n", 6, 1, "in/n") + item("done", 6, 1, "in/done")) +
            jsonTask(2, connection, "json/in", "json/out", jsonItem("a", 6, "a") + jsonItem("b", 6, "b"))));
        ready = waitForSubscription(broker, "in/done") && waitForSubscription(broker, "json/in");
        MqttTestClient client(broker);
        // Each stage starts only if the one before succeeded, so a failure does not cost the later
        // waiting times as well.
        atLimitTaken = ready && sizelimit::publishAtLimits(client) && testsupport::waitFor([&] {
            return sizelimit::isLabelAtLimit(text("label")) && text("a") == "4";
        }, sizelimit::kHandledWithin);
        overLimitHandled = atLimitTaken && sizelimit::publishOverLimits(client) && testsupport::waitFor([&] {
            return text("done") == "1" && text("a") == "5";
        }, sizelimit::kHandledWithin);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ready) << broker.log();
    ASSERT_TRUE(atLimitTaken) << broker.log();
    ASSERT_TRUE(overLimitHandled) << broker.log();
    EXPECT_TRUE(sizelimit::isLabelAtLimit(text("label")));
    // Still the initial value, as is b in the JSON task: nothing of the refused messages was
    // applied.
    EXPECT_EQ(text("n"), "0");
    EXPECT_EQ(text("b"), "0");
    sizelimit::expectRefusalReports(printed, "MQTT Driver Error: task ");
}

// Holds both document formats fixed. Incoming documents use the keys "Variable" and "Name",
// outgoing ones "Varible" and "name", so one cannot be used as a sample for the other.
TEST(MqttDriver, JsonDocumentsFeedVariablesAndWritesPublishDocuments)
{
    MosquittoBroker broker;
    for (auto [name, type] : {std::pair<const char*, unsigned short>{"tankA", 6}, {"tankB", 6}, {"flag", 1},
                              {"level", 10}, {"same1", 6}, {"same2", 6}, {"blank", 6}})
        addVariable(name, type);
    // The last argument is the entry name, which may differ from the variable name: entry "a"
    // feeds tankA. Two items share the name "same", and one has an empty name.
    const std::string items = jsonItem("tankA", 6, "a") + jsonItem("tankB", 6, "b") + jsonItem("flag", 1, "flag") +
                              jsonItem("level", 10, "level") + jsonItem("same1", 6, "same") +
                              jsonItem("same2", 6, "same") + jsonItem("blank", 6, "");
    DriverRun run(driverFile(jsonTask(7, connecter(broker), "json/in", "json/out", items)));
    ASSERT_TRUE(waitForSubscription(broker, "json/in"));
    ASSERT_TRUE(waitForQuality("tankA", QUALITY_GOOD));

    MqttTestClient client(broker);
    // One document with many kinds of entries. The first "a" gives 1 and the later null does not
    // convert, so 1 stays. "b" has no value, the "2" makes the flag true, and 1e39 exceeds the
    // float range. The bare 5 is skipped. The entry without a name does not count as the empty
    // name, or "blank" would end at 3 instead of 9.
    ASSERT_TRUE(client.publish("json/in", R"({"Variable":[{"Name":"a","Value":1},{"Name":"b"},{"Name":"flag","Value":"2"},
        {"Name":"level","Value":"1e39"},{"Name":"same","Value":7},{"Name":"","Value":9},5,{"Value":3},
        {"Name":"a","Value":null}]})"));
    EXPECT_TRUE(waitForValue("blank", "9"));
    EXPECT_TRUE(waitForValue("tankA", "1"));
    EXPECT_TRUE(waitForValue("flag", "true"));
    EXPECT_TRUE(waitForValue("level", "inf"));
    EXPECT_TRUE(waitForValue("same1", "7"));
    // names_ keeps the first item added under "same", so this one never receives a value.
    EXPECT_EQ(variable("same2").first.toString(), "0");
    EXPECT_EQ(variable("tankB").first.toString(), "0");

    // Bad documents change nothing and stop nothing; the last one still
    // delivers.
    std::string deep(5000, '[');
    // 20000 entries of 48 bytes each make 960000 bytes. None of them names an item, and the
    // closing entry offers text to the integer item behind "b".
    std::string oversized = R"({"Variable":[)";
    for (int i = 0; i < 20000; ++i)
        oversized += R"({"Name":"zz","Value":"filler text of an entry"},)";
    oversized += R"({"Name":"b","Value":"x"}]})";
    // The fourth document breaks off after giving "a" the value 2. Its staged value is dropped,
    // because readEntries() does not report a whole document.
    for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string(R"({"Variable":5})"),
                                   std::string(R"({"Variable":[{"Name":"a","Value":2)"), deep, oversized,
                                   std::string(R"({"Variable":[{"Name":"flag","Value":"true"}]})")})
        ASSERT_TRUE(client.publish("json/in", bad));
    // Sent last on the same connection: when the 3 arrives, the documents before it have been
    // handled, and the two checks after the wait can follow without further waiting.
    ASSERT_TRUE(client.publish("json/in", R"({"Variable":[{"Name":"a","Value":"3"}]})"));
    EXPECT_TRUE(waitForValue("tankA", "3"));
    EXPECT_EQ(variable("tankB").first.toString(), "0");
    EXPECT_EQ(variable("flag").first.toString(), "true");

    ASSERT_TRUE(client.subscribe("json/out"));
    EXPECT_TRUE(write("tankA", 12.5));
    MqttMessage message;
    ASSERT_TRUE(client.waitForTopic("json/out", &message));
    // The outgoing name is that of the variable, tankA, and not the entry name "a" used for
    // receiving. The value goes out as written, as a string, although the item is an integer.
    EXPECT_EQ(message.payload, R"({"Varible":[{"name":"tankA","Value":"12.5"}]})");
    // Both writes publish on the same topic, so the first message has to be dropped before the
    // wait for the second.
    client.clear();
    EXPECT_TRUE(write("same2", 4));
    ASSERT_TRUE(client.waitForTopic("json/out", &message));
    EXPECT_EQ(message.payload, R"({"Varible":[{"name":"same2","Value":"4"}]})");
}

namespace {

// Whether the broker log shows a client of 32 lower-case hexadecimal
// digits connecting with MQTT 3.1.1 (p2), clean session, keep-alive 5 s.
bool hasGeneratedClient(const std::string& log)
{
    // The parenthesis stays open because the log line goes on after the keep-alive value.
    const std::string suffix = " (p2, c1, k5";
    for (size_t at = log.find(" as "); at != std::string::npos; at = log.find(" as ", at + 1)) {
        // The match " as " is 4 characters long, so the identifier starts at at + 4 and the suffix
        // at at + 4 + 32 = at + 36.
        const std::string id = log.substr(at + 4, 32);
        // The length test comes first for a reason: near the end of the log substr() returns fewer
        // characters, and compare() would throw for a start position beyond the end.
        if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos &&
            log.compare(at + 36, suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

}  // namespace

// The plain task ignores its configured ClientID and connects with a generated one, while the JSON
// task uses the one it is given.
TEST(MqttDriver, ClientIdentifiersAndProtocol)
{
    MosquittoBroker broker;
    addVariable("p", 6);
    addVariable("j", 6);
    DriverRun run(driverFile(plainTask(1, connecter(broker, "<ClientID>unused-id</ClientID>"), item("p", 6, 1, "in/p")) +
                             jsonTask(2, connecter(broker, "<ClientID>chosen-id</ClientID>"), "", "json/out",
                                      jsonItem("j", 6, "j"))));
    // Good quality on both items means both tasks have connected, so the log read below already
    // holds their connect lines.
    ASSERT_TRUE(waitForQuality("p", QUALITY_GOOD));
    ASSERT_TRUE(waitForQuality("j", QUALITY_GOOD));
    const std::string log = broker.log();
    EXPECT_EQ(log.find("unused-id"), std::string::npos);
    // p2: MQTT 3.1.1.
    EXPECT_NE(log.find(" as chosen-id (p2, c1, k5"), std::string::npos) << log;
    EXPECT_TRUE(hasGeneratedClient(log)) << log;

    // Without a subscribe topic the JSON task subscribes nothing and still
    // publishes.
    EXPECT_EQ(log.find("Received SUBSCRIBE from chosen-id"), std::string::npos);
    MqttTestClient client(broker);
    ASSERT_TRUE(client.subscribe("json/out"));
    EXPECT_TRUE(write("j", 6));
    EXPECT_TRUE(client.waitForTopic("json/out"));
}

// Takes both kinds of task through a loss, a recovery, and a stop and restart of the driver while
// the broker is away.
TEST(MqttDriver, QualityBadWhileBrokerIsDownAndGoodAfterItReturns)
{
    MosquittoBroker broker;
    addVariable("v", 6);
    addVariable("j", 6);
    DriverRun run(driverFile(plainTask(1, connecter(broker), item("v", 6, 3, "in/v", "out/v")) +
                             jsonTask(2, connecter(broker), "json/in", "json/out", jsonItem("j", 6, "j"))));
    ASSERT_TRUE(waitForSubscription(broker, "in/v"));
    ASSERT_TRUE(waitForQuality("j", QUALITY_GOOD));
    {
        // The block ends this client before the broker is stopped; a new one is made after the
        // restart.
        MqttTestClient client(broker);
        ASSERT_TRUE(client.publish("in/v", "5"));
        ASSERT_TRUE(waitForValue("v", "5"));
    }

    broker.stop();
    EXPECT_TRUE(waitForQuality("v", QUALITY_BAD));
    EXPECT_TRUE(waitForQuality("j", QUALITY_BAD));
    // The loss changes only the quality, since handBack() sets the same value again with the bad
    // status.
    EXPECT_EQ(variable("v").first.toString(), "5");
    // The connected flag is down, so the write fails at once. It is not kept for later, and the
    // variable still holds 5.
    EXPECT_FALSE(write("v", 6));
    EXPECT_FALSE(write("j", 6));
    EXPECT_EQ(variable("v").first.toString(), "5");

    broker.start();
    ASSERT_TRUE(waitForQuality("v", QUALITY_GOOD));
    ASSERT_TRUE(waitForQuality("j", QUALITY_GOOD));
    MqttTestClient client(broker);
    // Subscriptions are made again on the new session.
    ASSERT_TRUE(testsupport::waitFor([&] {
        // Published again at every poll: good quality shows that the task has connected, not that
        // the broker has already handled its subscriptions, and a message sent too early is lost.
        client.publish("in/v", "8");
        client.publish("json/in", R"({"Variable":[{"Name":"j","Value":9}]})");
        return variable("v").first.toString() == "8" && variable("j").first.toString() == "9";
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(client.subscribe("out/v"));
    EXPECT_TRUE(write("v", 6));
    EXPECT_TRUE(client.waitForTopic("out/v"));

    // Stopping while the broker is away returns once the network threads
    // have ended.
    broker.stop();
    ASSERT_TRUE(waitForQuality("v", QUALITY_BAD));
    driverStop();
    driverExecute();  // runs again after a stop
    // The driver was started again while no broker was listening, so this connection comes from
    // the library's own retry.
    broker.start();
    EXPECT_TRUE(waitForQuality("v", QUALITY_GOOD));
}

// Covers a first connect that fails. The task must open for writes once a later attempt succeeds.
TEST(MqttDriver, JsonTaskPublishesWhenTheBrokerComesLate)
{
    MosquittoBroker broker;
    // The broker object is created first because the driver file needs its address, then stopped
    // so that the driver starts without one.
    broker.stop();
    addVariable("j", 6);
    DriverRun run(driverFile(jsonTask(2, connecter(broker), "", "json/out", jsonItem("j", 6, "j"))));
    // No connection has been made yet, so the write is refused and not queued.
    EXPECT_FALSE(write("j", 1));
    broker.start();
    // connect_callback() sets the connected flag before it marks the items good, so the write
    // below no longer depends on timing.
    ASSERT_TRUE(waitForQuality("j", QUALITY_GOOD));
    MqttTestClient client(broker);
    ASSERT_TRUE(client.subscribe("json/out"));
    EXPECT_TRUE(write("j", 2));
    EXPECT_TRUE(client.waitForTopic("json/out"));
}

// Two tasks face a broker that demands a login. One gives user name and password, the other just
// the name, which must not be enough to connect.
TEST(MqttDriver, CredentialsOnlyWhenUserAndPasswordAreGiven)
{
    testsupport::BrokerOptions options;
    options.username = "gateway";
    options.password = "s3cret-pw";
    MosquittoBroker broker(options);
    addVariable("withPassword", 6);
    addVariable("userOnly", 6);
    // Filled while output is captured and checked afterwards, so that a failure cannot leave the
    // capture switched on.
    bool connected = false;
    bool refused = false;
    testing::internal::CaptureStdout();
    {
        DriverRun run(driverFile(
            plainTask(1, connecter(broker, "<Username>gateway</Username><Password>s3cret-pw</Password>"),
                      item("withPassword", 6, 1, "in/a")) +
            plainTask(2, connecter(broker, "<Username>gateway</Username>"), item("userOnly", 6, 1, "in/b"))));
        connected = waitForQuality("withPassword", QUALITY_GOOD);
        // The client without credentials is refused (the library retries).
        refused = testsupport::waitFor([&] { return broker.log().find("not authorised") != std::string::npos; });
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(refused) << broker.log();
    // Refused at every attempt: never good (bad once the broker closes).
    EXPECT_NE(variable("userOnly").second, QUALITY_GOOD);
    // The password from the configuration must not show up in anything the driver prints.
    EXPECT_EQ(printed.find("s3cret-pw"), std::string::npos) << printed;
}

namespace {

// A runtime working folder with the broker's TLS files where the driver
// reads them (../Certificates/MQTT/...); the process works in it.
class CertificateLayout {
public:
    // Builds the folders and copies the broker's files before it changes the working directory.
    // That setting belongs to the whole process, so the driver has to run while this object exists
    // to find ../Certificates/MQTT/.
    explicit CertificateLayout(const MosquittoBroker& broker)
    {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.file("runtime"));
        const std::string base = dir_.file("Certificates/MQTT/");
        fs::create_directories(base + "trusted");
        fs::create_directories(base + "client/cert");
        fs::create_directories(base + "client/certs");
        fs::create_directories(base + "client/private");
        fs::copy_file(broker.caFile(), base + "trusted/ca.crt");
        fs::copy_file(broker.clientCertFile(), base + "client/cert/client.crt");
        fs::copy_file(broker.clientKeyFile(), base + "client/private/client.key");
        // Has to be read before the change on the next line, as the destructor returns to it.
        previous_ = fs::current_path();
        fs::current_path(dir_.file("runtime"));
    }
    // The body runs before the members are destroyed, so the process has left the folder when dir_
    // goes.
    ~CertificateLayout() { std::filesystem::current_path(previous_); }

    // Writes `text` to `path` under Certificates/MQTT/.
    void write(const std::string& path, const std::string& text) { dir_.write("Certificates/MQTT/" + path, text); }

private:
    testsupport::TempDir dir_;
    std::filesystem::path previous_;
};

}  // namespace

// The client certificate is looked for in client/cert/ (placed by hand)
// and then in client/certs/ (where the device agent installs it); a file
// of the same name in client/cert/ wins.
TEST(MqttDriver, TlsWithClientCertificateFromTheCertificateFolders)
{
    testsupport::BrokerOptions options;
    options.tls = true;
    options.requireCertificate = true;
    MosquittoBroker broker(options);
    CertificateLayout layout(broker);
    const std::string certificate = testsupport::readFile(broker.clientCertFile());
    // The name agent.crt exists only in client/certs/, so the task using it can connect only
    // through the second folder.
    layout.write("client/certs/agent.crt", certificate);
    layout.write("client/cert/both.crt", certificate);
    // An unusable file under the same name: the task with both.crt connects only if the copy in
    // client/cert/ is preferred.
    layout.write("client/certs/both.crt", "not a certificate\n");
    addVariable("secure", 6);
    addVariable("agent", 6);
    addVariable("both", 6);
    addVariable("escaping", 6);
    // The usable certificates are copies of one certificate, so the same key file fits each task.
    auto tls = [](const std::string& cert) {
        return "<isSecure>1</isSecure><CertFile>" + cert + "</CertFile><KeyFile>client.key</KeyFile>";
    };
    {
        // The name "../cert/client.crt" leads to a file that exists. The second task therefore
        // fails because of the form of the name, not because the file is missing.
        DriverRun run(driverFile(plainTask(1, connecter(broker, tls("client.crt")), item("secure", 6, 1, "in/s")) +
                                 plainTask(2, connecter(broker, tls("../cert/client.crt")),
                                           item("escaping", 6, 1, "in/e"))));
        ASSERT_TRUE(waitForSubscription(broker, "in/s")) << broker.log();
        MqttTestClient client(broker);
        ASSERT_TRUE(client.publish("in/s", "21"));
        EXPECT_TRUE(waitForValue("secure", "21"));

        // A certificate name that leaves its folder is refused, and the
        // task never connects instead of connecting without TLS.
        auto* escaping = dynamic_cast<MQTTTask*>(getTask(2));
        ASSERT_NE(escaping, nullptr);
        // run() checks this error before connecting and returns, so no callback ever changes the
        // item and its quality stays uncertain.
        EXPECT_NE(escaping->connecter().tlsError(), 0);
        EXPECT_EQ(variable("escaping").second, QUALITY_UNCERTAIN);
    }
    // A second run: libmosquitto sets up its process-wide TLS state
    // unguarded on the first TLS connect, so first connects of several
    // tasks at once would race in it.
    DriverRun run(driverFile(plainTask(3, connecter(broker, tls("agent.crt")), item("agent", 6, 1, "in/a")) +
                             plainTask(4, connecter(broker, tls("both.crt")), item("both", 6, 1, "in/b"))));
    EXPECT_TRUE(waitForSubscription(broker, "in/a")) << broker.log();
    EXPECT_TRUE(waitForSubscription(broker, "in/b")) << broker.log();
}

// A client identifier with a forbidden character leaves one task without a library handle, while
// the task next to it has to work as usual.
TEST(MqttDriver, ClientIdTheLibraryRefusesLeavesOnlyThatTaskIdle)
{
    MosquittoBroker broker;
    addVariable("good", 6);
    addVariable("refused", 6);
    // DEL: a character XML allows and MQTT does not.
    DriverRun run(driverFile(plainTask(1, connecter(broker), item("good", 6, 1, "in/g")) +
                             jsonTask(2, connecter(broker, "<ClientID>bad\x7f</ClientID>"), "json/in", "json/out",
                                      jsonItem("refused", 6, "r"))));
    // The refused identifier is not an error of the configuration as a whole, so initialization
    // still succeeds.
    ASSERT_TRUE(run.initialized());
    auto* refused = dynamic_cast<MQTTTask_JSON*>(getTask(2));
    ASSERT_NE(refused, nullptr);
    // With a null handle init() registers nothing and run() prints an error instead of connecting.
    EXPECT_EQ(refused->connecter().handle(), nullptr);
    EXPECT_TRUE(waitForQuality("good", QUALITY_GOOD));
    EXPECT_EQ(variable("refused").second, QUALITY_UNCERTAIN);
    // The task never gets its connected flag, so do_publish() returns before it would use the null
    // handle.
    EXPECT_FALSE(write("refused", 1));
}

// The library refuses a keepalive of 1 to 4 s: such a task says so at start
// instead of staying unconnected in silence; 0 (none) and 5 connect.
TEST(MqttDriver, KeepaliveTheLibraryRefusesIsReportedAtStart)
{
    MosquittoBroker broker;
    std::string tasks;
    // The two refused values are the edges of the range 1 to 4, and the two accepted ones lie
    // directly beside it.
    for (int keepalive : {0, 1, 4, 5}) {
        const std::string name = "ka" + std::to_string(keepalive);
        addVariable(name, 6);
        // Task ids are the keepalive plus 1, so the values 0, 1, 4 and 5 become tasks 1, 2, 5 and
        // 6; the messages checked below name these ids.
        tasks += plainTask(keepalive + 1,
                           "<Connecter><IP>127.0.0.1</IP><Port>" + std::to_string(broker.port()) +
                               "</Port><Keepalive>" + std::to_string(keepalive) + "</Keepalive></Connecter>",
                           item(name, 6, 1, "in/" + name));
    }
    testing::internal::CaptureStdout();
    {
        DriverRun run(driverFile(tasks));
        // Expected, not asserted, so that the test always goes on to end the capture.
        EXPECT_TRUE(waitForSubscription(broker, "in/ka0")) << broker.log();
        EXPECT_TRUE(waitForSubscription(broker, "in/ka5")) << broker.log();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("MQTT Driver Error: task 2 not connecting: Keepalive 1 refused"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("MQTT Driver Error: task 5 not connecting: Keepalive 4 refused"), std::string::npos)
        << printed;
    // Tasks 1 and 6 have accepted keepalives, so no "not connecting" line may name them.
    EXPECT_EQ(printed.find("task 1 not"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("task 6 not"), std::string::npos) << printed;
    // Without a connect attempt no callback reaches the item, so it is neither good nor bad.
    EXPECT_EQ(variable("ka1").second, QUALITY_UNCERTAIN);
}
