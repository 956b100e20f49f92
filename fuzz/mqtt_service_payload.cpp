// Inbound payloads of the MQTT service: a plain task (one subscribe topic
// "t/<code>" per data type) and JSON tasks of the Normal and the QMX layout
// (one document name "n<code>" per data type), over variables of every
// data type and kind. The first input byte picks the task and topic, the
// rest is the payload as the broker delivers it.
#include "FuzzSupport.h"

#include "MQTTServiceTask.h"
#include "MQTTServiceTaskJSON.h"

#include <mosquitto.h>

#include <memory>

namespace {

struct Tasks {
    MQTTServiceTask plain{1, 0, 0, "plain"};
    MQTTServiceTask_JSON normal{2, 0, 0, "normal", 0};
    MQTTServiceTask_JSON qmx{3, 0, 0, "qmx", MQTTServiceTask_JSON::kQmxFormatter};
};

Tasks* tasks = nullptr;

void addJsonMapping(MQTTServiceTask_JSON& task, const std::string& name, unsigned short type, AbstractVariable* v)
{
    auto* mapping = new MQTTMapping_JSON(name.c_str(), 2, type, v);
    mapping->documentName = name;
    task.addMapping(mapping);
    task.addNameMap(name, mapping);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::registerTypedVariables();
    tasks = new Tasks;
    const char* const kinds[] = {"v", "a", "s", "b"};
    for (unsigned short type = fuzz::kFirstType; type <= fuzz::kLastType; ++type) {
        const std::string code = std::to_string(type);
        for (const char* kind : kinds) {
            AbstractVariable* variable = getVariablePoint((kind + code).c_str());
            if (variable == nullptr)
                continue;
            const std::string topic = "t/" + std::string(kind) + code;
            auto* mapping = new MQTTMapping("", topic.c_str(), type, variable);
            tasks->plain.addMapping(mapping);
            tasks->plain.addSubItem(topic, mapping);
            addJsonMapping(tasks->normal, "n" + std::string(kind) + code, type, variable);
            addJsonMapping(tasks->qmx, "n" + std::string(kind) + code, type, variable);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* const kinds[] = {"v", "a", "s", "b"};
    const std::string topic = "t/" + std::string(kinds[data[0] >> 4 & 3]) + std::to_string(data[0] % 13);
    std::vector<uint8_t> payload(data + 1, data + size);
    mosquitto_message message{};
    message.topic = const_cast<char*>(topic.c_str());
    message.payload = payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    switch (data[0] >> 6) {
    case 0:
    case 1:
        tasks->plain.message_callback(&message);
        break;
    case 2:
        tasks->normal.message_callback(&message);
        break;
    default:
        tasks->qmx.message_callback(&message);
        break;
    }
    return 0;
}
