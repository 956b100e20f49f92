// Inbound payloads of the MQTT driver: the plug-in builds a plain task
// (one subscribe topic "t/<code>" per data type) and a JSON task (one entry
// name "n<code>" per data type) from its configuration file; the first
// input byte picks the task and topic, the rest is the payload as the
// broker delivers it.
#include "FuzzSupport.h"

#include "mqttdriver/MQTTTask.h"
#include "plugin_abi/DriverEntryPoints.h"

#include <mosquitto.h>

static fuzz::Workspace workspace("mqtt-driver");

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceStdout();
    fuzz::registerTypedVariables();
    std::string plain;
    std::string json;
    for (unsigned short type = fuzz::kFirstType; type <= fuzz::kLastType; ++type) {
        const std::string code = std::to_string(type);
        plain += "<MQItem><Name>v" + code + "</Name><SubTopic>t/" + code + "</SubTopic><DataType>" + code +
            "</DataType><Property>1</Property></MQItem>";
        json += "<MQItem><Name>a" + code + "</Name><SubTopic>n" + code + "</SubTopic><DataType>" + code + "</DataType></MQItem>";
    }
    workspace.write("MQTT.dri", "<MQTTDriver><MQTTTask><TaskID>1</TaskID>" + plain +
                                    "</MQTTTask><MQTTTask_JSON><TaskID>2</TaskID><SubTopic>j</SubTopic>" + json +
                                    "</MQTTTask_JSON></MQTTDriver>");
    return driverInitialize((workspace.path() + "/").c_str()) && getTaskCount() == 2 ? 0 : -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned short type = data[0] % (fuzz::kLastType + 1);
    const std::string topic = "t/" + std::to_string(type);
    std::vector<uint8_t> payload(data + 1, data + size);
    mosquitto_message message{};
    message.topic = const_cast<char*>(topic.c_str());
    message.payload = payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    auto* task = static_cast<MQTTTask_Base*>(getTask(data[0] & 0x80 ? 2 : 1));
    task->message_callback(&message);
    return 0;
}
