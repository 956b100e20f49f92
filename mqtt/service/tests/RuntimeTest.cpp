// End to end: the runtime program with mqtt-service.so in its server
// folder, a TagStore.xml and an MQTTService.xml, on a private session bus,
// against a real broker: values go out on change, values received go into
// variables, D-Bus writes go out again, and SIGTERM ends it cleanly.
#include "testsupport/MosquittoBroker.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>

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
