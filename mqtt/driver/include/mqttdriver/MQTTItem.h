// Items of the MQTT driver: a variable bound to topics. Values arrive only
// as messages (the task hands them over); a write to the variable publishes
// the value.
#pragma once

#include "plugin_abi/DriverFrame.h"

#include <functional>
#include <string>

// Publishes one payload: (message id out, payload length, payload bytes),
// returning the MQTT library's result.
using PublishFunction = std::function<int(int* mid, int payloadLength, const char* payload)>;
using SubscribeFunction = std::function<int()>;

// What both item kinds share: the data type, the publish function and the
// read and write paths.
class MQTTItemBase : public driverframe::FrameItem {
public:
    explicit MQTTItemBase(_VAR_TYPE type) : type_(type) {}

    // Delivers nothing: values arrive only as messages.
    bool read(Poco::Dynamic::Var& value) override;
    // Publishes the value's payload; true when the library accepted it.
    // False without a publish function or for a value without text.
    bool write(const Poco::Dynamic::Var& value) override;

    void setPublishFunction(PublishFunction function) { publish_ = std::move(function); }
    bool canPublish() const { return static_cast<bool>(publish_); }
    _VAR_TYPE dataType() const { return type_; }

protected:
    virtual std::string payload(const Poco::Dynamic::Var& value) const = 0;

private:
    PublishFunction publish_;
    _VAR_TYPE type_;
};

// An item of a plain task: its own publish and subscribe topics, payloads
// are the value's text alone.
class MQTTItem : public MQTTItemBase {
public:
    MQTTItem(const char* publishTopic, const char* subscribeTopic, _VAR_TYPE type);

    void setSubscribeFunction(SubscribeFunction function) { subscribe_ = std::move(function); }
    // The subscribe function's result; 0 when there is none.
    int subscribe() const { return subscribe_ ? subscribe_() : 0; }
    bool canSubscribe() const { return static_cast<bool>(subscribe_); }
    const std::string& publishTopic() const { return publishTopic_; }
    const std::string& subscribeTopic() const { return subscribeTopic_; }

protected:
    std::string payload(const Poco::Dynamic::Var& value) const override;

private:
    SubscribeFunction subscribe_;
    std::string publishTopic_;
    std::string subscribeTopic_;
};

// An item of a JSON task: publishes a one-entry document on the task's
// topic.
class MQTTItem_JSON : public MQTTItemBase {
public:
    MQTTItem_JSON(std::string name, _VAR_TYPE type) : MQTTItemBase(type), name_(std::move(name)) {}

    const std::string& name() const { return name_; }

protected:
    // {"Varible":[{"name":<name>,"Value":<value text>}]}, compact.
    std::string payload(const Poco::Dynamic::Var& value) const override;

private:
    std::string name_;
};
