// Configuration records of MQTT.dri: the root MQTTDriver element, plain and
// JSON task elements, the broker settings (written as Connecter) and the
// item elements. Defaults are set here; an element missing from the file
// keeps its default.
#pragma once

#include "mqttcommon/MQTTBroker.h"
#include "platform/XMLObject.h"

#include <memory>
#include <string>
#include <vector>

// Broker and connection settings of one task, written as Connecter.
class MQTTConnecterImpl : public MQTTBroker {
public:
    MQTTConnecterImpl() : MQTTBroker("MQConnecter") {}
};

// One item: a variable and its topics.
class MQTTItemImpl : public platform::XMLObject {
public:
    MQTTItemImpl();

    // Property bits of a plain task's item.
    static constexpr int SubscribeBit = 1;
    static constexpr int PublishBit = 2;

    std::string Name;
    std::string PubTopic;
    int PubQoS = 0;
    std::string SubTopic;
    int SubQoS = 0;
    // No default in the file format; 0 names no data type, so received
    // payloads are ignored.
    int DataType = 0;
    int Property = 0;
    int Retain = 0;
};

// A plain task: one connection, one topic per item.
class MQTTTaskImpl : public platform::XMLObject {
public:
    MQTTTaskImpl();

    std::string TaskName;
    // No default in the file format; an absent TaskID reads as 0.
    int TaskID = 0;
    MQTTConnecterImpl Connecter;
    std::vector<std::unique_ptr<MQTTItemImpl>> Items;

protected:
    explicit MQTTTaskImpl(const char* tag);

private:
    void mapTaskMembers();
};

// A JSON task: one subscribe and one publish topic for all its items.
class MQTTTaskImpl_JSON : public MQTTTaskImpl {
public:
    MQTTTaskImpl_JSON();

    std::string SubTopic;
    int SubQoS = 0;
    std::string PubTopic;
    int PubQoS = 0;
    int Retain = 0;
};

class MQTTDriverImpl : public platform::XMLObject {
public:
    MQTTDriverImpl();

    std::vector<std::unique_ptr<MQTTTaskImpl>> Tasks;
    std::vector<std::unique_ptr<MQTTTaskImpl_JSON>> JsonTasks;
};
