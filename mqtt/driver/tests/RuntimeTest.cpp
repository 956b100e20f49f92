// End to end: the runtime program with mqtt-driver.so in its driver folder,
// an MQTT.dri and a TagStore.xml, on a private session bus, against a real
// broker: a subscribed topic feeds a variable, a D-Bus write publishes, and
// the variable goes bad when the broker goes; brokers that cannot be
// reached do not hold the stop; a large JSON document costs bounded memory,
// and a plain message over the size limit no more than the library's copies.
#include "SizeLimitMessages.h"
#include "testsupport/MosquittoBroker.h"
#include "testsupport/ProcessMemory.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/SilentListener.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Reading {
    std::string value;
    unsigned quality = 0;
};

class MqttRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        work_.addPlugin(MQTT_DRIVER_PATH, "plugin/driver/mqtt-driver.so");
        work_.write("project/TagStore.xml",
                    "<DataTable>"
                    "<Data><Identifier>0</Identifier><NameId>Temp</NameId><Type>11</Type><Access>2</Access>"
                    "<DefaultValue>0</DefaultValue></Data>"
                    "<Data><Identifier>0</Identifier><NameId>Cmd</NameId><Type>6</Type><Access>2</Access>"
                    "<DefaultValue>0</DefaultValue></Data></DataTable>");
        work_.write("project/plugin/driver/MQTT.dri",
                    "<MQTTDriver><MQTTTask><TaskID>1</TaskID><Connecter><IP>127.0.0.1</IP><Port>" +
                        std::to_string(broker_.port()) +
                        "</Port><Keepalive>5</Keepalive></Connecter>"
                        "<MQItem><Name>Temp</Name><SubTopic>plant/temp</SubTopic><DataType>11</DataType>"
                        "<Property>1</Property></MQItem>"
                        "<MQItem><Name>Cmd</Name><PubTopic>plant/cmd</PubTopic><DataType>6</DataType>"
                        "<Property>2</Property></MQItem></MQTTTask></MQTTDriver>");
    }

    void startRuntime()
    {
        runtime_ =
            std::make_unique<testsupport::Process>(std::vector<std::string>{RUNTIME_PROGRAM}, work_.runtimeOptions());
    }

    // Calls a method of the runtime's variable service; gdbus's output.
    std::string call(const std::vector<std::string>& methodAndArguments)
    {
        std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", "ZQ_runtime.RW.Variable",
                                      "--object-path", "/ZQ_runtime/RW/Variable", "--method"};
        argv.push_back("ZQ_runtime.RW.Variable." + methodAndArguments.front());
        argv.insert(argv.end(), methodAndArguments.begin() + 1, methodAndArguments.end());
        testsupport::ProcessOptions options;
        options.stdoutFile = work_.file("gdbus.out");
        options.stderrFile = "/dev/null";
        testsupport::Process gdbus(argv, options);
        gdbus.wait(30s);
        return testsupport::readFile(options.stdoutFile);
    }

    // ReadVariant as gdbus prints it: ('<value>', uint32 a, uint32 t, uint32 q, byte 0x01).
    Reading read(const std::string& name)
    {
        const std::string text = call({"ReadVariant", name});
        const size_t start = text.find("('"), end = text.find("', uint32 "), quality = text.rfind("uint32 ");
        if (start == std::string::npos || end == std::string::npos || text.find("byte 0x01") == std::string::npos)
            return {};
        return {text.substr(start + 2, end - start - 2), static_cast<unsigned>(std::stoul(text.substr(quality + 7)))};
    }

    testsupport::SessionBus bus_;
    testsupport::MosquittoBroker broker_;
    testsupport::RuntimeFolder work_;
    std::unique_ptr<testsupport::Process> runtime_;
};

}  // namespace

TEST_F(MqttRuntime, TopicFeedsVariableWritePublishesAndLossGoesBad)
{
    startRuntime();
    ASSERT_TRUE(testsupport::waitFor([&] { return read("Temp").quality == 1; }, 60s))
        << testsupport::readFile(work_.file("stderr.log")) << broker_.log();

    testsupport::MqttTestClient client(broker_);
    ASSERT_TRUE(client.subscribe("plant/cmd"));
    ASSERT_TRUE(testsupport::waitFor([&] {
        client.publish("plant/temp", "21.5");
        return read("Temp").value == "21.5";
    }, 30s));

    const std::string reply = call({"WriteVariant", "Cmd", "'7'"});
    EXPECT_NE(reply.find("byte 0x01"), std::string::npos) << reply;
    testsupport::MqttMessage message;
    ASSERT_TRUE(client.waitForTopic("plant/cmd", &message));
    EXPECT_EQ(message.payload, "7");

    broker_.stop();
    Reading reading;
    ASSERT_TRUE(testsupport::waitFor([&] { return (reading = read("Temp")).quality == 2; }, 30s));
    EXPECT_EQ(reading.value, "21.5");

    runtime_->signal(SIGTERM);
    EXPECT_EQ(runtime_->wait(60s), 0);
}

// Brokers that cannot be reached do not hold the stop: one task connects
// to a listener that drops its SYNs, one with TLS to a listener that never
// answers the handshake, both with a long keepalive; SIGTERM while both
// are still connecting ends the runtime at once with status 0.
TEST(MqttRuntimeStop, EndsConnectionAttemptsToUnreachableBrokersAtOnce)
{
    testsupport::SessionBus bus;
    testsupport::BrokerOptions tls;
    tls.tls = true;
    testsupport::MosquittoBroker certificates(tls);  // for its CA file
    testsupport::SilentListener dropsSyns(true);
    testsupport::SilentListener neverAnswers(false);

    // The runtime works in runtime/; the certificates lie in
    // Certificates/MQTT/ beside it.
    testsupport::RuntimeFolder root;
    root.write("Certificates/MQTT/trusted/ca.crt", testsupport::readFile(certificates.caFile()));
    root.write("runtime/project/TagStore.xml",
               "<DataTable><Data><Identifier>0</Identifier><NameId>A</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>0</DefaultValue></Data></DataTable>");
    auto task = [](int id, int port, const std::string& extra) {
        return "<MQTTTask><TaskID>" + std::to_string(id) + "</TaskID><Connecter><IP>127.0.0.1</IP><Port>" +
               std::to_string(port) + "</Port><Keepalive>60</Keepalive>" + extra +
               "</Connecter><MQItem><Name>A</Name><SubTopic>t/" + std::to_string(id) +
               "</SubTopic><DataType>6</DataType><Property>1</Property></MQItem></MQTTTask>";
    };
    root.write("runtime/project/plugin/driver/MQTT.dri",
               "<MQTTDriver>" + task(1, dropsSyns.port(), "") + task(2, neverAnswers.port(), "<isSecure>1</isSecure>") +
                   "</MQTTDriver>");
    std::filesystem::create_directories(root.file("runtime/plugin/driver"));
    root.addPlugin(MQTT_DRIVER_PATH, "runtime/plugin/driver/mqtt-driver.so");
    testsupport::ProcessOptions options = root.runtimeOptions();
    options.workingDirectory = root.file("runtime");

    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(runtime.running()) << testsupport::readFile(root.file("stderr.log"));
    const testsupport::StopResult stop = testsupport::terminate(runtime);
    EXPECT_EQ(stop.status, 0) << testsupport::readFile(root.file("stdout.log"));
    EXPECT_LT(stop.milliseconds, 5000);
    EXPECT_EQ(testsupport::readFile(root.file("stdout.log")).find("not connecting"), std::string::npos)
        << testsupport::readFile(root.file("stdout.log"));
}


// Brokers that accept the session and then stop reading (frozen with full
// buffers) hold no more than one grace period together: four tasks each
// with 8 MB (more than the socket buffers hold) queued behind their
// DISCONNECT, and SIGTERM still ends the runtime within 5 s with status 0.
// The MQTT service, subscribed on a working broker, writes the variables
// the tasks publish: eight values of the largest plain payload each.
TEST(MqttRuntimeStop, FrozenBrokersWithFullBuffersShareOneStopGrace)
{
    testsupport::SessionBus bus;
    testsupport::MosquittoBroker broker;
    testsupport::ScriptedBroker frozen(testsupport::ScriptedBroker::Mode::Freeze);
    testsupport::RuntimeFolder work;
    work.addPlugin(MQTT_DRIVER_PATH, "plugin/driver/mqtt-driver.so");
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    std::string variables, tasks, mappings;
    for (int id = 1; id <= 4; ++id) {
        const std::string name = "T" + std::to_string(id);
        variables += "<Data><Identifier>0</Identifier><NameId>" + name +
                     "</NameId><Type>12</Type><Access>2</Access><DefaultValue>0</DefaultValue></Data>";
        tasks += "<MQTTTask><TaskID>" + std::to_string(id) + "</TaskID><Connecter><IP>127.0.0.1</IP><Port>" +
                 std::to_string(frozen.port()) + "</Port></Connecter><MQItem><Name>" + name +
                 "</Name><PubTopic>t</PubTopic><DataType>12</DataType><Property>2</Property></MQItem></MQTTTask>";
        mappings += "<MQTTMapping><Name>" + name + "</Name><SubTopic>in/" + name +
                    "</SubTopic><DataType>12</DataType><Property>2</Property></MQTTMapping>";
    }
    work.write("project/TagStore.xml", "<DataTable>" + variables + "</DataTable>");
    work.write("project/plugin/driver/MQTT.dri", "<MQTTDriver>" + tasks + "</MQTTDriver>");
    work.write("project/plugin/server/MQTTService.xml",
               "<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>50</ScanRate><Broker><IP>127.0.0.1</IP>"
               "<Port>" + std::to_string(broker.port()) + "</Port></Broker>" + mappings +
                   "</MQTTServiceTask></MQTTService>");

    testsupport::Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
    testsupport::VariableService service(work);
    ASSERT_TRUE(testsupport::waitFor([&] { return frozen.connects() == 4 && service.read("T4").quality == 1; }, 60s))
        << testsupport::readFile(work.file("stdout.log"));
    ASSERT_TRUE(testsupport::waitFor([&] { return broker.log().find("in/T4 (QoS") != std::string::npos; }, 30s));
    testsupport::MqttTestClient client(broker);
    const std::string lastValue(mqttpayload::kMaxPlainBytes, 'h');
    for (char fill = 'a'; fill <= lastValue[0]; ++fill)
        for (int id = 1; id <= 4; ++id)
            ASSERT_TRUE(client.publish("in/T" + std::to_string(id), std::string(lastValue.size(), fill), 1));
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("T4").value == lastValue; }, 30s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(runtime.running());
    const testsupport::StopResult stop = testsupport::terminate(runtime);
    EXPECT_EQ(stop.status, 0) << testsupport::readFile(work.file("stdout.log"));
    EXPECT_LT(stop.milliseconds, 5000);
}

// A broker that stops reading while a rule script writes a published
// variable as fast as it can: what waits for the broker stays bounded (it
// grew by about 50 MB a second), the refusal is not said at every message, and SIGTERM
// still ends the runtime within 5 s with status 0.
TEST(MqttRuntimeStop, SendQueueToAFrozenBrokerStaysBounded)
{
    testsupport::SessionBus bus;
    testsupport::ScriptedBroker frozen(testsupport::ScriptedBroker::Mode::Freeze);
    testsupport::RuntimeFolder work;
    work.addPlugin(MQTT_DRIVER_PATH, "plugin/driver/mqtt-driver.so");
    work.write("project/TagStore.xml",
               "<DataTable><Data><Identifier>0</Identifier><NameId>A</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>0</DefaultValue></Data></DataTable>");
    work.write("project/plugin/driver/MQTT.dri",
               "<MQTTDriver><MQTTTask><TaskID>1</TaskID><Connecter><IP>127.0.0.1</IP><Port>" +
                   std::to_string(frozen.port()) +
                   "</Port></Connecter><MQItem><Name>A</Name><PubTopic>a</PubTopic><DataType>6</DataType>"
                   "<Property>2</Property></MQItem></MQTTTask></MQTTDriver>");
    work.write("project/rule.js", "var i = 0; while (true) { writeVariableValue('A', ++i); }");
    testsupport::ProcessOptions options = work.runtimeOptions();
    testsupport::limitSanitizerQuarantine(options);
    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    ASSERT_TRUE(testsupport::waitFor([&] { return frozen.connects() == 1; }, 60s))
        << testsupport::readFile(work.file("stdout.log"));
    const long before = testsupport::statusKb(runtime.pid(), "VmRSS");
    const auto timesSaid = [&] {
        const std::string out = testsupport::readFile(work.file("stdout.log"));
        size_t said = 0;
        for (size_t at = out.find("the broker does not take messages"); at != std::string::npos;
             at = out.find("the broker does not take messages", at + 1))
            ++said;
        return said;
    };
    // The refusals begin once the socket's buffers are full, which takes a
    // loaded machine's slower script longer; from then on the script keeps
    // writing for a while.
    ASSERT_TRUE(testsupport::waitFor([&] { return timesSaid() >= 1; }, 60s))
        << testsupport::readFile(work.file("stdout.log"));
    std::this_thread::sleep_for(5s);
    const long growthMb = (testsupport::statusKb(runtime.pid(), "VmHWM") - before) / 1024;
    EXPECT_LT(growthMb, 100) << testsupport::readFile(work.file("stdout.log"));
    const testsupport::StopResult stop = testsupport::terminate(runtime);
    EXPECT_EQ(stop.status, 0);
    EXPECT_LT(stop.milliseconds, 5000);
    // Said when the refusals begin, not at each of the thousands a second
    // (again only after the library got to write half of what waited,
    // which a loaded machine can let happen once or twice while the
    // socket's buffer still takes bytes).
    EXPECT_LE(timesSaid(), 3u) << testsupport::readFile(work.file("stdout.log"));
}

// A broker given by a name whose lookup hangs (a DNS server that never
// answers) does not hold the stop: the runtime runs in a network namespace
// of its own whose resolver is a silent UDP listener, with a driver task
// and a service task both connecting to that name; SIGTERM ends it within
// 5 s with status 0.
TEST(MqttRuntimeStop, DoesNotWaitForAHangingNameLookup)
{
    if (std::system("unshare --mount --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "no permission to make network and mount namespaces";
    testsupport::SessionBus bus;
    testsupport::RuntimeFolder work;
    work.addPlugin(MQTT_DRIVER_PATH, "plugin/driver/mqtt-driver.so");
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    work.write("project/TagStore.xml",
               "<DataTable><Data><Identifier>0</Identifier><NameId>A</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>0</DefaultValue></Data></DataTable>");
    const std::string broker = "<IP>broker.lookup-hangs.test</IP><Port>1883</Port><Keepalive>60</Keepalive>";
    work.write("project/plugin/driver/MQTT.dri",
               "<MQTTDriver><MQTTTask><TaskID>1</TaskID><Connecter>" + broker +
                   "</Connecter><MQItem><Name>A</Name><SubTopic>a</SubTopic><DataType>6</DataType>"
                   "<Property>1</Property></MQItem></MQTTTask></MQTTDriver>");
    work.write("project/plugin/server/MQTTService.xml",
               "<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>50</ScanRate><Broker>" + broker +
                   "</Broker><MQTTMapping><Name>A</Name><PubTopic>a</PubTopic><DataType>6</DataType>"
                   "<Property>1</Property></MQTTMapping></MQTTServiceTask></MQTTService>");
    // The silent resolver ends once the runtime (its parent) has gone.
    work.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    // It also brings the namespace's loopback up (SIOCGIFFLAGS, SIOCSIFFLAGS).
    work.write("silent_dns.py", "import fcntl, os, socket, struct, time\n"
                                "parent = os.getppid()\n"
                                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                "flags = struct.unpack('16sh', fcntl.ioctl(s, 0x8913, struct.pack('16sh', b'lo', 0)))[1]\n"
                                "fcntl.ioctl(s, 0x8914, struct.pack('16sh', b'lo', flags | 1))\n"
                                "s.bind(('127.0.0.1', 53))\n"
                                "open('dns.ready', 'w').close()\n"
                                "while os.getppid() == parent:\n"
                                "    time.sleep(0.2)\n");
    work.write("namespace.sh", "set -e\n"
                               "mount --bind resolv.conf /etc/resolv.conf\n"
                               "/usr/bin/python3 silent_dns.py &\n"
                               "while [ ! -e dns.ready ]; do sleep 0.05; done\n"
                               "exec " RUNTIME_PROGRAM "\n");
    testsupport::Process runtime({"unshare", "--mount", "--net", "/bin/sh", "namespace.sh"}, work.runtimeOptions());
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readFile(work.file("stderr.log")).find("[MQTT] new connection") != std::string::npos; },
        60s))
        << testsupport::readFile(work.file("stderr.log"));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(runtime.running()) << testsupport::readFile(work.file("stderr.log"));
    const testsupport::StopResult stop = testsupport::terminate(runtime);
    EXPECT_EQ(stop.status, 0) << testsupport::readFile(work.file("stderr.log"));
    EXPECT_LT(stop.milliseconds, 5000);
}

// A JSON task reads a 22 MB document without taking many times its size in
// memory, applies it, and applies the next normal document.
TEST(MqttRuntimeJson, LargeDocumentIsReadWithinBoundedMemory)
{
    testsupport::SessionBus bus;
    testsupport::MosquittoBroker broker;
    testsupport::RuntimeFolder work;
    work.addPlugin(MQTT_DRIVER_PATH, "plugin/driver/mqtt-driver.so");
    work.write("project/TagStore.xml",
               "<DataTable><Data><Identifier>0</Identifier><NameId>A</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>0</DefaultValue></Data></DataTable>");
    work.write("project/plugin/driver/MQTT.dri",
               "<MQTTDriver><MQTTTask_JSON><TaskID>1</TaskID><Connecter><IP>127.0.0.1</IP><Port>" +
                   std::to_string(broker.port()) +
                   "</Port></Connecter><SubTopic>json/in</SubTopic><PubTopic>json/out</PubTopic>"
                   "<MQItem><Name>A</Name><DataType>6</DataType><SubTopic>a</SubTopic></MQItem>"
                   "</MQTTTask_JSON></MQTTDriver>");
    testsupport::ProcessOptions options = work.runtimeOptions();
    testsupport::limitSanitizerQuarantine(options);
    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    testsupport::VariableService service(work);
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("A").quality == 1; }, 60s))
        << testsupport::readFile(work.file("stdout.log")) << broker.log();

    testsupport::MqttTestClient client(broker);
    const long before = testsupport::statusKb(runtime.pid(), "VmRSS");
    const std::string document = testsupport::largeVariableDocument(22 << 20, R"({"Name":"a","Value":4})");
    ASSERT_TRUE(client.publish("json/in", document, 1));
    EXPECT_TRUE(testsupport::waitFor([&] { return service.read("A").value == "4"; }, 60s));
    ASSERT_TRUE(client.publish("json/in", R"({"Variable":[{"Name":"a","Value":5}]})", 1));
    EXPECT_TRUE(testsupport::waitFor([&] { return service.read("A").value == "5"; }, 30s));
    const long peakGrowthMb = (testsupport::statusKb(runtime.pid(), "VmHWM") - before) / 1024;
    EXPECT_LT(peakGrowthMb, 100) << "document of " << document.size() / (1 << 20) << " MB";

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(30s), 0);
}

// A plain message far over the size limit is refused and costs the
// runtime no more than the library's copies of it, whatever variable its
// topic feeds (a text variable took three more copies, a number one more
// before the conversion refused it).
TEST(MqttRuntimeMemory, OversizedPlainMessagesCostOnlyTheLibrarysCopies)
{
    testsupport::SessionBus bus;
    testsupport::MosquittoBroker broker;
    testsupport::RuntimeFolder work;
    work.addPlugin(MQTT_DRIVER_PATH, "plugin/driver/mqtt-driver.so");
    work.write("project/TagStore.xml", sizelimit::plainTagStore(0));
    std::string items;
    for (const auto& [name, type] : sizelimit::plainVariables())
        items += "<MQItem><Name>" + name + "</Name><SubTopic>in/" + name + "</SubTopic><DataType>" +
                 std::to_string(type) + "</DataType><Property>1</Property></MQItem>";
    work.write("project/plugin/driver/MQTT.dri",
               "<MQTTDriver><MQTTTask><TaskID>1</TaskID><Connecter><IP>127.0.0.1</IP><Port>" +
                   std::to_string(broker.port()) + "</Port></Connecter>" + items + "</MQTTTask></MQTTDriver>");
    testsupport::ProcessOptions options = work.runtimeOptions();
    testsupport::limitSanitizerQuarantine(options);
    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    testsupport::VariableService service(work);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return broker.log().find("\tin/done (QoS") != std::string::npos && service.read("done").quality == 1; },
        60s))
        << testsupport::readFile(work.file("stdout.log"));

    testsupport::MqttTestClient client(broker);
    const long before = testsupport::statusKb(runtime.pid(), "VmRSS");
    ASSERT_TRUE(sizelimit::publishOversizedPlainValues(client));
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("done").value == "1"; }, 60s));
    const long peakGrowthMb = (testsupport::statusKb(runtime.pid(), "VmHWM") - before) / 1024;
    EXPECT_LT(peakGrowthMb, testsupport::kOversizedMessagePeakMb);
    EXPECT_EQ(service.read("label").value, "0");
    EXPECT_EQ(service.read("n").value, "0");

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(30s), 0);
    const std::string out = testsupport::readFile(work.file("stdout.log"));
    const std::string refused =
        "message on topic 'in/label' refused: " + std::to_string(testsupport::kOversizedMessageBytes) + " bytes";
    EXPECT_NE(out.find(refused), std::string::npos) << out;
}
