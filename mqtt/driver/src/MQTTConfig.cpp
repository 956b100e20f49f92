/*
 * Ties the fields of the configuration records to element names in MQTT.dri: each constructor
 * passes a tag to its base and registers the addresses of members, through which FromXMLFile on
 * the root record can fill them.
 */
#include "mqttdriver/MQTTConfig.h"

MQTTItemImpl::MQTTItemImpl() : XMLObject("MQItem")
{
    MapMember(&Name, "Name");
    MapMember(&PubTopic, "PubTopic");
    MapMember(&PubQoS, "PubQoS");
    MapMember(&SubTopic, "SubTopic");
    MapMember(&SubQoS, "SubQoS");
    MapMember(&DataType, "DataType");
    MapMember(&Property, "Property");
    MapMember(&Retain, "Retain");
}

MQTTTaskImpl::MQTTTaskImpl() : XMLObject("MQTTTask")
{
    mapTaskMembers();
}

MQTTTaskImpl::MQTTTaskImpl(const char* tag) : XMLObject(tag)
{
    mapTaskMembers();
}

// Run by both constructors, so a JSON task reads these elements under its own tag and then adds
// its task-wide topics.
void MQTTTaskImpl::mapTaskMembers()
{
    MapMember(&TaskName, "TaskName");
    MapMember(&TaskID, "TaskID");
    MapMember(&Connecter, "Connecter");
    MapMember(&Items, "MQItem");
}

MQTTTaskImpl_JSON::MQTTTaskImpl_JSON() : MQTTTaskImpl("MQTTTask_JSON")
{
    MapMember(&SubTopic, "SubTopic");
    MapMember(&SubQoS, "SubQoS");
    MapMember(&PubTopic, "PubTopic");
    MapMember(&PubQoS, "PubQoS");
    MapMember(&Retain, "Retain");
}

MQTTDriverImpl::MQTTDriverImpl() : XMLObject("MQTTDriver")
{
    MapMember(&Tasks, "MQTTTask");
    MapMember(&JsonTasks, "MQTTTask_JSON");
}
