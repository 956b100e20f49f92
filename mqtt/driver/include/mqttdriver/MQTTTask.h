// Tasks of the MQTT driver: each owns one MQTT connection, made and kept
// (reconnected every 3 s after a loss) by the connecter's network thread,
// on which the callbacks run.
#pragma once

#include "mqttdriver/MQTTConnecter.h"
#include "mqttdriver/MQTTItem.h"
#include "mqttdriver/MQTTSendBacklog.h"
#include "mqttcommon/ReceivedPayload.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct mosquitto_message;

class MQTTTask_Base : public driverframe::FrameTask {
public:
    MQTTTask_Base(unsigned taskId, std::shared_ptr<MQTTConnecter> connecter);
    ~MQTTTask_Base() override;
    MQTTTask_Base(const MQTTTask_Base&) = delete;
    MQTTTask_Base& operator=(const MQTTTask_Base&) = delete;

    // Registers the task's callbacks.
    void init() override;
    // Starts the network thread unless it runs, or says on standard output
    // why the task does not connect; returns at once.
    void run() override;
    // Disconnects and ends the network thread (see MQTTConnecter::disconnect).
    void stop() override;

    virtual void connect_callback(int rc);
    virtual void disconnect_callback(int rc);
    virtual void message_callback(const mosquitto_message* message);

    // Publishes on the task's client; 4 (no connection) while not connected,
    // 1 (no memory) while the broker has not taken what MQTTSendBacklog
    // bounds (said on standard output once until the backlog drained).
    int do_publish(int* mid, const char* topic, int payloadLength, const void* payload, int qos, bool retain);
    // The library's reports on the network thread: the connection is gone
    // (then disconnect_callback), a message was written or acknowledged.
    void connectionLost(int rc);
    void messageTaken(int mid);

    MQTTConnecter& connecter() const { return *connecter_; }

protected:
    // Ends the network thread (derived destructors call it before they
    // delete the items the callbacks use).
    void endNetworkThread();
    // Hands the variable's current value back to it with `status`.
    static void handBack(MQTTItemBase& item, unsigned short status);
    // Prints "MQTT Driver Error: " and the library's text for `rc`.
    static void printError(int rc);
    // The size check of the task's received messages, reporting on
    // standard output.
    mqttpayload::PayloadLimit payloadLimit(mqttpayload::PayloadLimit::Kind kind) const;

private:
    std::shared_ptr<MQTTConnecter> connecter_;
    MQTTSendBacklog backlog_;
};

// One topic per item, plain text payloads.
class MQTTTask : public MQTTTask_Base {
public:
    using MQTTTask_Base::MQTTTask_Base;
    ~MQTTTask() override;

    // Takes ownership of an item. Only items that subscribe or publish take
    // part in the connection reports; the others stay bound to their
    // variables and idle.
    void addItem(std::unique_ptr<MQTTItem> item);
    // Messages on `topic` reach `item`; the first item of a topic keeps it.
    void addSubItem(const std::string& topic, MQTTItem* item);

    void connect_callback(int rc) override;
    void disconnect_callback(int rc) override;
    void message_callback(const mosquitto_message* message) override;

private:
    std::vector<std::unique_ptr<MQTTItem>> owned_;
    std::vector<MQTTItem*> items_;
    std::unordered_map<std::string, MQTTItem*> subscriptions_;
    mqttpayload::PayloadLimit limit_ = payloadLimit(mqttpayload::PayloadLimit::Kind::PlainValue);
};

// One subscribe and one publish topic per task, JSON documents.
class MQTTTask_JSON : public MQTTTask_Base {
public:
    using MQTTTask_Base::MQTTTask_Base;
    ~MQTTTask_JSON() override;

    void setPublishTopic(std::string topic, int qos, bool retain);
    void setSubscribeTopic(std::string topic, int qos);
    // Publishes `payload` on the task's publish topic.
    int publishDocument(int* mid, int payloadLength, const char* payload);

    void addItem(std::unique_ptr<MQTTItem_JSON> item);
    // Document entries whose "Name" is `key` reach `item`; the first item
    // of a key keeps it.
    void addMapItem(const std::string& key, MQTTItem_JSON* item);

    void connect_callback(int rc) override;
    void disconnect_callback(int rc) override;
    void message_callback(const mosquitto_message* message) override;

private:
    std::vector<std::unique_ptr<MQTTItem_JSON>> items_;
    std::string publishTopic_;
    std::string subscribeTopic_;
    int publishQoS_ = 0;
    int subscribeQoS_ = 0;
    bool retain_ = false;
    std::unordered_map<std::string, MQTTItem_JSON*> names_;
    mqttpayload::PayloadLimit limit_ = payloadLimit(mqttpayload::PayloadLimit::Kind::Document);
};
