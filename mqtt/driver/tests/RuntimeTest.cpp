// End to end: the runtime program with mqtt-driver.so in its driver folder,
// an MQTT.dri and a TagStore.xml, on a private session bus, against a real
// broker: a subscribed topic feeds a variable, a D-Bus write publishes, and
// the variable goes bad when the broker goes; brokers that cannot be
// reached do not hold the stop; a large JSON document costs bounded memory.
#include "testsupport/MosquittoBroker.h"
#include "testsupport/ProcessMemory.h"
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
    const auto asked = std::chrono::steady_clock::now();
    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(30s), 0) << testsupport::readFile(root.file("stdout.log"));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count(),
              5000);
    EXPECT_EQ(testsupport::readFile(root.file("stdout.log")).find("not connecting"), std::string::npos)
        << testsupport::readFile(root.file("stdout.log"));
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
    // Freed blocks the address sanitizer holds back would count as growth.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=8";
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
