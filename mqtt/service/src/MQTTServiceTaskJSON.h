// JSON task: publishes its variables as one JSON document per scan and
// writes values from received documents into them. Two layouts: Normal
// (a "Variable" array) and, for custom formatter 101, the flat QMX layout.
#pragma once

#include "MQTTServiceTask.h"
#include "mqttcommon/JsonEntryReader.h"

#include <Poco/JSON/Object.h>

class MQTTServiceTask_JSON : public MQTTServiceTask_Base {
public:
    static constexpr int kQmxFormatter = 101;

    MQTTServiceTask_JSON(unsigned taskId, unsigned scanRateMs, float deadBand, std::string clientId,
                         int customFormatter);
    ~MQTTServiceTask_JSON() override;

    void connect_callback(int rc) override;
    void message_callback(const mosquitto_message* message) override;
    void resetDeadBand() override;
    void runTask() override;

    // Stores the QMX parameters and extends the publish topic with
    // "MessageCatalogId=<id>&Type=Message".
    void setQMXparameter(int companyId, std::string equipmentId, int messageCatalogId);
    // Takes ownership of `mapping` (kept in list order).
    void addMapping(MQTTMapping_JSON* mapping) { mappings_.push_back(mapping); }
    const std::vector<MQTTMapping_JSON*>& mappings() const { return mappings_; }
    // Enters `mapping` under `name` unless the name is taken.
    void addNameMap(std::string name, MQTTMapping_JSON* mapping);

    void Normal_Strategy();
    void QMX_Strategy();
    // Apply one received document of `size` bytes, read in place.
    void Normal_parser(const char* text, size_t size);
    void QMX_Parser(const char* text, size_t size);

    PublishFunction publish;
    std::string pubTopic;
    std::string subTopic;
    int pubQos = 0;
    int subQos = 0;
    bool retain = false;
    bool timestamp = false;

private:
    // Whether a mapping's reading is to be reported (the quality counts
    // only in the Normal layout).
    bool changed(const MQTTMapping_JSON& m, const Poco::Dynamic::Var& value, unsigned short quality,
                 bool withQuality) const;
    // Publishes `document` compactly.
    void publishDocument(const Poco::JSON::Object& document);
    // Writes the entries of a received document into the mappings of
    // their names, once the whole document was read.
    void receive(const char* text, size_t size, mqttjson::Layout layout);
    // A received value converted by `m`'s data type; false when it does
    // not convert.
    static bool convertValue(const MQTTMapping_JSON& m, const Poco::Dynamic::Var& value,
                             Poco::Dynamic::Var& converted);

    std::vector<MQTTMapping_JSON*> mappings_;
    std::unordered_map<std::string, MQTTMapping_JSON*> names_;
    std::function<void(const char*, size_t)> parse_;
    std::function<void()> strategy_;
    int customFormatter_;
    int companyId_ = 0;
    std::string equipmentId_;
    int messageCatalogId_ = 0;
    mqttpayload::PayloadLimit limit_ = payloadLimit(mqttpayload::PayloadLimit::Kind::Document);
};
