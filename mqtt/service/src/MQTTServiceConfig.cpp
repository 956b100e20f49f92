/*
 * Ties the members of the configuration records to the XML names they are filled from. The
 * constructors hand a tag to XMLObject and then register the address of each mapped member, so
 * that one FromXMLFile call on the root record can fill the service and the tasks below it. The
 * shared task constructor runs first and registers the common members, then a derived task adds
 * its own.
 */
#include "MQTTServiceConfig.h"

MQTTMappingImpl::MQTTMappingImpl() : XMLObject("MQTTMapping")
{
    MapMember(&Alias, "Alias");
    MapMember(&Name, "Name");
    MapMember(&SubTopic, "SubTopic");
    MapMember(&SubQoS, "SubQoS");
    MapMember(&PubTopic, "PubTopic");
    MapMember(&PubQoS, "PubQoS");
    MapMember(&DataType, "DataType");
    MapMember(&Property, "Property");
    MapMember(&Retain, "Retain");
}

QMXData::QMXData() : XMLObject("QMXData")
{
    MapMember(&CompanyId, "CompanyId");
    MapMember(&EquipmentId, "EquipmentId");
    MapMember(&MessageCatalogId, "MessageCatalogId");
}

MQTTServiceTaskImpl::MQTTServiceTaskImpl() : MQTTServiceTaskImpl("MQTTServiceTask", true) {}

MQTTServiceTaskImpl::MQTTServiceTaskImpl(const char* tag, bool withMappings) : XMLObject(tag)
{
    MapMember(&TaskName, "TaskName");
    MapMember(&TaskID, "TaskID");
    MapMember(&ScanRate, "ScanRate");
    MapMember(&DeadBand, "DeadBand");
    MapMember(&Broker, "Broker");
    MapMember(&WillTopic, "WillTopic");
    MapMember(&Will, "Will");
    // The shared constructor cannot tell which derived task is being built, so the caller decides
    // by this flag. With false, PublishAll keeps its 0 and the mapping list stays empty.
    if (withMappings) {
        MapMember(&PublishAll, "PublishAll");
        MapMember(&MQTTMapping, "MQTTMapping");
    }
}

MQTTServiceTaskImpl_JSON::MQTTServiceTaskImpl_JSON() : MQTTServiceTaskImpl("MQTTServiceTask_JSON", true)
{
    MapMember(&PubTopic, "PubTopic");
    MapMember(&PubQoS, "PubQoS");
    MapMember(&SubTopic, "SubTopic");
    MapMember(&SubQoS, "SubQoS");
    MapMember(&Retain, "Retain");
    MapMember(&Timestamp, "Timestamp");
    MapMember(&CustomFormatter, "CustomFormatter");
    MapMember(&QMX, "QMXData");
}

// A template task has no PublishAll and no mappings.
MQTTServiceTaskImpl_Custom::MQTTServiceTaskImpl_Custom() : MQTTServiceTaskImpl("MQTTCustomServiceTask", false)
{
    MapMember(&PubTopic, "PubTopic");
    MapMember(&PubQoS, "PubQoS");
    MapMember(&Retain, "Retain");
    MapMember(&Context, "Context");
}

MQTTServiceImpl::MQTTServiceImpl() : XMLObject("MQTTService")
{
    MapMember(&MQTTServiceTask, "MQTTServiceTask");
    MapMember(&MQTTServiceTask_JSON, "MQTTServiceTask_JSON");
    MapMember(&MQTTCustomServiceTask, "MQTTCustomServiceTask");
}
