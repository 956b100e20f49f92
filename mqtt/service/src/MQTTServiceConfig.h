// The records of MQTTService.xml (root MQTTService).
#pragma once

#include "mqttcommon/MQTTBroker.h"
#include "platform/XMLObject.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>


class MQTTMappingImpl : public platform::XMLObject {
public:
    MQTTMappingImpl();
    std::string Alias;
    std::string Name;
    std::string SubTopic;
    int SubQoS = 0;
    std::string PubTopic;
    int PubQoS = 0;
    // No default in the file format; an element without it is not built.
    static constexpr int kAbsent = INT_MIN;
    int DataType = kAbsent;
    // Bit flags for a plain task: value 1 publishes the variable, value 2 subscribes to SubTopic,
    // and 3 does both. With 0 the mapping is built but moves no data. The JSON builder does not
    // read it.
    int Property = 0;
    int Retain = 0;
};

class QMXData : public platform::XMLObject {
public:
    QMXData();
    int CompanyId = 0;
    std::string EquipmentId;
    int MessageCatalogId = 0;
};

// Members every task element shares.
class MQTTServiceTaskImpl : public platform::XMLObject {
public:
    MQTTServiceTaskImpl();
    std::string TaskName;
    // No default in the file format; a task element without it is not built.
    static constexpr int64_t kAbsent = INT64_MIN;
    // Held in 64 bits so that the marker lies outside the unsigned range to which the frame
    // narrows the id.
    int64_t TaskID = kAbsent;
    // Milliseconds to wait between two scans; 0 leaves the timed wait out.
    int ScanRate = 500;
    double DeadBand = 0;
    int PublishAll = 0;
    MQTTBroker Broker;
    // The will is set only when both this topic and the payload below are non-empty.
    std::string WillTopic;
    std::string Will;
    std::vector<std::unique_ptr<MQTTMappingImpl>> MQTTMapping;

protected:
    MQTTServiceTaskImpl(const char* tag, bool withMappings);
};

class MQTTServiceTaskImpl_JSON : public MQTTServiceTaskImpl {
public:
    MQTTServiceTaskImpl_JSON();
    std::string PubTopic;
    int PubQoS = 0;
    std::string SubTopic;
    int SubQoS = 0;
    int Retain = 0;
    int Timestamp = 0;
    int CustomFormatter = 0;
    // Handed to the task only when CustomFormatter equals kQmxFormatter.
    QMXData QMX;
};

class MQTTServiceTaskImpl_Custom : public MQTTServiceTaskImpl {
public:
    MQTTServiceTaskImpl_Custom();
    std::string PubTopic;
    int PubQoS = 0;
    int Retain = 0;
    // The template text, with variable names written between two $ signs.
    std::string Context;
};

class MQTTServiceImpl : public platform::XMLObject {
public:
    MQTTServiceImpl();
    std::vector<std::unique_ptr<MQTTServiceTaskImpl>> MQTTServiceTask;
    std::vector<std::unique_ptr<MQTTServiceTaskImpl_JSON>> MQTTServiceTask_JSON;
    std::vector<std::unique_ptr<MQTTServiceTaskImpl_Custom>> MQTTCustomServiceTask;
};
