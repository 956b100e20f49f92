// JSON task: publishes its variables as one JSON document per scan and
// writes values from received documents into them. Two layouts: Normal
// (a "Variable" array) and, for custom formatter 101, the flat QMX layout.
#pragma once

#include "MQTTServiceTask.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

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
    void Normal_parser(std::string& text);
    void QMX_Parser(std::string& text);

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
    // Parses `text`; null unless it is a JSON object.
    Poco::JSON::Object::Ptr parseObject(const std::string& text);
    // Converts a received value by `m`'s data type and writes it; a value
    // that does not convert is skipped.
    void applyValue(MQTTMapping_JSON& m, const Poco::Dynamic::Var& value);

    std::vector<MQTTMapping_JSON*> mappings_;
    std::unordered_map<std::string, MQTTMapping_JSON*> names_;
    Poco::JSON::Parser parser_;
    std::function<void(std::string&)> parse_;
    std::function<void()> strategy_;
    int customFormatter_;
    int companyId_ = 0;
    std::string equipmentId_;
    int messageCatalogId_ = 0;
};
