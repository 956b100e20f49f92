// mqtt-driver: the MQTT client driver plug-in. Builds one task per
// MQTTTask and MQTTTask_JSON element of MQTT.dri, each with its own broker
// connection; the entry points are the shared driver frame's.
#include "mqttdriver/MQTTConfig.h"
#include "mqttdriver/MQTTTask.h"

#include <mosquitto.h>

#include <memory>
#include <vector>

namespace {

// Tasks whose TaskID a later task of the same file took. They never run,
// but their items stay bound to variables, so they are kept, not deleted.
std::vector<std::unique_ptr<MQTTTask_Base>>& replacedTasks()
{
    static auto* tasks = new std::vector<std::unique_ptr<MQTTTask_Base>>;
    return *tasks;
}

void enter(std::unique_ptr<MQTTTask_Base> task)
{
    if (AbstractTask* earlier = getTask(task->taskId()))
        replacedTasks().emplace_back(static_cast<MQTTTask_Base*>(earlier));
    driverframe::enterTask(task.release());
}

// The connection of one task: credentials only when both are given, TLS
// when asked for (a failed TLS set-up keeps the task from connecting).
std::shared_ptr<MQTTConnecter> makeConnecter(const MQTTConnecterImpl& config, const std::string& clientId,
                                             const std::shared_ptr<MQTTConnecterGroup>& group)
{
    auto connecter = std::make_shared<MQTTConnecter>(config.IP.c_str(), static_cast<unsigned>(config.Port),
                                                     static_cast<unsigned>(config.Keepalive), clientId);
    connecter->joinGroup(group);
    if (!config.Username.empty() && !config.Password.empty())
        connecter->username_pw_set(config.Username.c_str(), config.Password.c_str());
    if (config.isSecure != 0)
        connecter->setSecure(config.CACertFile, config.CertFile, config.KeyFile);
    return connecter;
}

void buildPlainTask(const MQTTTaskImpl& config, const std::shared_ptr<MQTTConnecterGroup>& group)
{
    // A plain task always connects under a generated client id.
    auto task = std::make_unique<MQTTTask>(static_cast<unsigned>(config.TaskID),
                                           makeConnecter(config.Connecter, "", group));
    task->init();
    MQTTTask* owner = task.get();
    for (const auto& itemConfig : config.Items) {
        if (getVariablePoint(itemConfig->Name.c_str()) == nullptr)
            continue;
        auto item = std::make_unique<MQTTItem>(itemConfig->PubTopic.c_str(), itemConfig->SubTopic.c_str(),
                                               static_cast<_VAR_TYPE>(itemConfig->DataType));
        MQTTItem* raw = item.get();
        if (itemConfig->Property & MQTTItemImpl::SubscribeBit) {
            owner->addSubItem(itemConfig->SubTopic, raw);
            mosquitto* handle = owner->connecter().handle();
            const std::string topic = itemConfig->SubTopic;
            const int qos = itemConfig->SubQoS;
            raw->setSubscribeFunction([handle, topic, qos] { return mosquitto_subscribe(handle, nullptr, topic.c_str(), qos); });
        }
        if (itemConfig->Property & MQTTItemImpl::PublishBit) {
            const std::string topic = itemConfig->PubTopic;
            const int qos = itemConfig->PubQoS;
            const bool retain = itemConfig->Retain != 0;
            raw->setPublishFunction([owner, topic, qos, retain](int* mid, int length, const char* payload) {
                return owner->do_publish(mid, topic.c_str(), length, payload, qos, retain);
            });
        }
        driverframe::bindItem(raw, itemConfig->Name.c_str());
        owner->addItem(std::move(item));
    }
    enter(std::move(task));
}

void buildJsonTask(const MQTTTaskImpl_JSON& config, const std::shared_ptr<MQTTConnecterGroup>& group)
{
    auto task = std::make_unique<MQTTTask_JSON>(static_cast<unsigned>(config.TaskID),
                                                makeConnecter(config.Connecter, config.Connecter.ClientID, group));
    task->setPublishTopic(config.PubTopic, config.PubQoS, config.Retain != 0);
    task->setSubscribeTopic(config.SubTopic, config.SubQoS);
    task->init();
    MQTTTask_JSON* owner = task.get();
    for (const auto& itemConfig : config.Items) {
        if (getVariablePoint(itemConfig->Name.c_str()) == nullptr)
            continue;
        auto item = std::make_unique<MQTTItem_JSON>(itemConfig->Name, static_cast<_VAR_TYPE>(itemConfig->DataType));
        MQTTItem_JSON* raw = item.get();
        owner->addMapItem(itemConfig->SubTopic, raw);
        raw->setPublishFunction(
            [owner](int* mid, int length, const char* payload) { return owner->publishDocument(mid, length, payload); });
        driverframe::bindItem(raw, itemConfig->Name.c_str());
        owner->addItem(std::move(item));
    }
    enter(std::move(task));
}

}  // namespace

const driverframe::DriverDefinition& driverDefinition()
{
    // driverClose releases the MQTT library that driverInitialize set up.
    static const driverframe::DriverDefinition definition{"MQTT", "1.0.0", "MQTT.dri", false,
                                                          [] { mosquitto_lib_cleanup(); }};
    return definition;
}

void buildDriverTasks(const std::string& path)
{
    mosquitto_lib_init();
    MQTTDriverImpl config;
    config.FromXMLFile(path);
    // The frame stops the tasks one after another; their connections stop
    // side by side.
    auto group = std::make_shared<MQTTConnecterGroup>();
    for (const auto& taskConfig : config.Tasks)
        buildPlainTask(*taskConfig, group);
    for (const auto& taskConfig : config.JsonTasks)
        buildJsonTask(*taskConfig, group);
}
