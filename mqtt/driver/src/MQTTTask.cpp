/*
 * Connects tasks and their items to a broker through libmosquitto. init() registers C callbacks
 * that forward to the task, and run() starts the connection. After a successful connect the task
 * sets the connected flag, subscribes and marks its items good; messages are converted and set on
 * the items, and a loss marks the items bad. Writes go out through do_publish(), which needs the
 * connected flag and room in the backlog. The plain task finds an item by topic, the JSON task by
 * the entry name inside a document.
 */
#include "mqttdriver/MQTTTask.h"

#include "mqttdriver/PayloadText.h"
#include "mqttcommon/JsonEntryReader.h"
#include "mqttcommon/ReceivedPayload.h"

#include <mosquitto.h>

#include <cstring>
#include <iostream>

namespace {

// The library's callbacks, forwarded to the task registered as user object.
void onConnect(mosquitto*, void* task, int rc)
{
    static_cast<MQTTTask_Base*>(task)->connect_callback(rc);
}

void onDisconnect(mosquitto*, void* task, int rc)
{
    // Goes through connectionLost(), which clears the backlog before it calls the derived task's
    // disconnect_callback().
    static_cast<MQTTTask_Base*>(task)->connectionLost(rc);
}

void onPublish(mosquitto*, void* task, int mid)
{
    static_cast<MQTTTask_Base*>(task)->messageTaken(mid);
}

void onMessage(mosquitto*, void* task, const mosquitto_message* message)
{
    static_cast<MQTTTask_Base*>(task)->message_callback(message);
}

constexpr unsigned short StatusGood = QUALITY_GOOD;
constexpr unsigned short StatusLost = QUALITY_BAD;

}  // namespace

// ---------------------------------------------------------------- base

MQTTTask_Base::MQTTTask_Base(unsigned taskId, std::shared_ptr<MQTTConnecter> connecter)
    : FrameTask(taskId), connecter_(std::move(connecter))
{
}

MQTTTask_Base::~MQTTTask_Base()
{
    endNetworkThread();
}

void MQTTTask_Base::init()
{
    mosquitto* handle = connecter_->handle();
    // Without a handle there is nothing to register on; run() then prints an error and does not
    // connect.
    if (handle == nullptr)
        return;
    // Here this is an MQTTTask_Base pointer, the type the callbacks cast the void pointer back to.
    // The two types must stay the same, because a derived pointer could hold another address.
    mosquitto_user_data_set(handle, this);
    mosquitto_connect_callback_set(handle, onConnect);
    mosquitto_disconnect_callback_set(handle, onDisconnect);
    mosquitto_message_callback_set(handle, onMessage);
    mosquitto_publish_callback_set(handle, onPublish);
}

void MQTTTask_Base::run()
{
    if (connecter_->handle() == nullptr) {
        printError(MOSQ_ERR_INVAL);
        return;
    }
    if (connecter_->tlsError() != MOSQ_ERR_SUCCESS) {
        // TLS was asked for and could not be set up: never connect in the
        // clear instead.
        std::cout << "MQTT Driver Error: task " << taskId() << " not connecting: TLS set-up failed: "
                  << connecter_->tlsFailure() << std::endl;
        return;
    }
    if (!connecter_->connect())
        std::cout << "MQTT Driver Error: task " << taskId() << " not connecting: Keepalive "
                  << connecter_->keepAlive() << " refused (0, or 5 to 65535 seconds)" << std::endl;
}

void MQTTTask_Base::stop()
{
    connecter_->disconnect();
}

void MQTTTask_Base::connect_callback(int) {}

void MQTTTask_Base::disconnect_callback(int) {}

void MQTTTask_Base::message_callback(const mosquitto_message*) {}

int MQTTTask_Base::do_publish(int* mid, const char* topic, int payloadLength, const void* payload, int qos,
                              bool retain)
{
    // A write without a connection fails at once and reserves nothing in the backlog.
    if (!connecter_->isConnect())
        return MOSQ_ERR_NO_CONN;
    // The topic counts along with the payload: "12.5" on "out/pub" is 4 + 7 = 11 bytes, to which
    // the backlog adds its fixed cost per message. A negative length counts as 0.
    const size_t bytes = static_cast<size_t>(payloadLength > 0 ? payloadLength : 0) + std::strlen(topic);
    const MQTTSendBacklog::Room room = backlog_.reserve(bytes);
    // Printed for the first refusal only; the following ones return the same error silently until
    // the backlog has drained to half.
    if (room == MQTTSendBacklog::Room::FirstRefused)
        std::cout << "MQTT Driver Error: task " << taskId() << ": the broker does not take messages ("
                  << MQTTSendBacklog::kMaxMessages << " messages or " << (MQTTSendBacklog::kMaxBytes >> 20)
                  << " MB waiting), values are dropped until it does" << std::endl;
    if (room != MQTTSendBacklog::Room::Reserved)
        return MOSQ_ERR_NOMEM;
    // The backlog needs the message id even when the caller passes a null mid, so it is received
    // in a local first.
    int id = 0;
    const int rc = mosquitto_publish(connecter_->handle(), &id, topic, payloadLength, payload, qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The library did not accept the message, so no publish callback will give this room back.
        backlog_.release(bytes);
        return rc;
    }
    backlog_.handed(id, bytes);
    if (mid != nullptr)
        *mid = id;
    return rc;
}

void MQTTTask_Base::connectionLost(int rc)
{
    backlog_.clear();
    disconnect_callback(rc);
}

void MQTTTask_Base::messageTaken(int mid)
{
    backlog_.taken(mid);
}

void MQTTTask_Base::endNetworkThread()
{
    connecter_->disconnect();
}

void MQTTTask_Base::handBack(MQTTItemBase& item, unsigned short status)
{
    // Reads the value only to set it again with another status, so the quality changes and the
    // value stays: a 5 received earlier is still 5, now bad, after a connection loss. The status
    // read along with it is not used.
    Poco::Dynamic::Var value;
    unsigned short current = 0;
    item.getValue(value, current);
    item.setValue(value, status);
}

void MQTTTask_Base::printError(int rc)
{
    std::cout << "MQTT Driver Error: " << mosquitto_strerror(rc) << std::endl;
}

mqttpayload::PayloadLimit MQTTTask_Base::payloadLimit(mqttpayload::PayloadLimit::Kind kind) const
{
    return {kind, "MQTT Driver Error: task " + std::to_string(taskId()),
            [](const std::string& line) { std::cout << line << std::flush; }};
}

// ---------------------------------------------------------------- plain

MQTTTask::~MQTTTask()
{
    // Repeated here although the base destructor does it too: the callbacks use items_ and
    // subscriptions_, which are already destroyed when the base destructor runs.
    endNetworkThread();
}

void MQTTTask::addItem(std::unique_ptr<MQTTItem> item)
{
    // items_ borrows the items whose quality follows the connection, while owned_ keeps every item
    // alive. An item that can neither subscribe nor publish is therefore never marked good or bad.
    // The pointer has to be taken before the move below empties item.
    if (item->canSubscribe() || item->canPublish())
        items_.push_back(item.get());
    owned_.push_back(std::move(item));
}

void MQTTTask::addSubItem(const std::string& topic, MQTTItem* item)
{
    // emplace does not replace an entry, so when two items name the same topic the first one added
    // receives its messages.
    subscriptions_.emplace(topic, item);
}

void MQTTTask::connect_callback(int rc)
{
    if (rc != 0)
        return;  // refused or failed; the library retries after the delay
    // The flag is set before the items are marked good, so a writer that waits for good quality
    // finds publishing open.
    connecter().setConnectStatus(true);
    // Subscribing on every successful connect, not once at start, renews the subscriptions after a
    // reconnect; the broker keeps none for a clean session. A failed subscribe is printed and the
    // loop goes on.
    for (const auto& entry : subscriptions_) {
        MQTTItem* item = entry.second;
        if (!item->canSubscribe() || item->subscribeTopic().empty())
            continue;
        const int result = item->subscribe();
        if (result != MOSQ_ERR_SUCCESS)
            printError(result);
    }
    for (const auto& item : items_)
        handBack(*item, StatusGood);
}

void MQTTTask::disconnect_callback(int)
{
    // Cleared before the items turn bad, so writes are already refused when the bad quality
    // becomes visible.
    connecter().setConnectStatus(false);
    for (const auto& item : items_)
        handBack(*item, StatusLost);
}

void MQTTTask::message_callback(const mosquitto_message* message)
{
    if (message == nullptr || message->payloadlen <= 0 || message->topic == nullptr)
        return;
    // An exact string lookup: the topic of the message must equal the subscribed text, and
    // wildcards are not expanded.
    auto found = subscriptions_.find(message->topic);
    if (found == subscriptions_.end())
        return;
    // Checked after the lookup and before the conversion, so a message without an item is not
    // measured and an oversized one is never converted.
    if (!limit_.admits(*message))
        return;
    MQTTItem* item = found->second;
    Poco::Dynamic::Var value;
    // Text that does not convert leaves both the value and the quality of the item as they were.
    if (!mqttdriver::plainPayloadToValue(
            item->dataType(), mqttpayload::plainText(item->dataType(), message->payload, message->payloadlen), value))
        return;
    unsigned short status = StatusGood;
    item->setValue(value, status);
}

// ---------------------------------------------------------------- JSON

MQTTTask_JSON::~MQTTTask_JSON()
{
    // Needed here for the same reason as in the plain task: the callbacks use items_ and names_,
    // which are gone before the base destructor runs.
    endNetworkThread();
}

void MQTTTask_JSON::setPublishTopic(std::string topic, int qos, bool retain)
{
    publishTopic_ = std::move(topic);
    publishQoS_ = qos;
    retain_ = retain;
}

void MQTTTask_JSON::setSubscribeTopic(std::string topic, int qos)
{
    subscribeTopic_ = std::move(topic);
    subscribeQoS_ = qos;
}

int MQTTTask_JSON::publishDocument(int* mid, int payloadLength, const char* payload)
{
    return do_publish(mid, publishTopic_.c_str(), payloadLength, payload, publishQoS_, retain_);
}

void MQTTTask_JSON::addItem(std::unique_ptr<MQTTItem_JSON> item)
{
    items_.push_back(std::move(item));
}

void MQTTTask_JSON::addMapItem(const std::string& key, MQTTItem_JSON* item)
{
    // As with topics, the first item added under a name keeps it.
    names_.emplace(key, item);
}

// The JSON task keeps the connected flag as the plain task does, so its
// items publish once the library has connected, also when the first
// synchronous connect failed, and stop publishing after a loss.
void MQTTTask_JSON::connect_callback(int rc)
{
    if (rc != 0)
        return;
    connecter().setConnectStatus(true);
    // Without a subscribe topic the task only publishes; its items still turn good below.
    if (!subscribeTopic_.empty()) {
        const int result =
            mosquitto_subscribe(connecter().handle(), nullptr, subscribeTopic_.c_str(), subscribeQoS_);
        if (result != MOSQ_ERR_SUCCESS)
            printError(result);
    }
    for (const auto& item : items_)
        handBack(*item, StatusGood);
}

void MQTTTask_JSON::disconnect_callback(int)
{
    connecter().setConnectStatus(false);
    for (const auto& item : items_)
        handBack(*item, StatusLost);
}

void MQTTTask_JSON::message_callback(const mosquitto_message* message)
{
    // The order matters: admits() gets a reference, so the null test has to come first.
    if (message == nullptr || message->payloadlen <= 0 || !limit_.admits(*message))
        return;
    // Only a whole document is applied; within it the last entry of an
    // item whose value converts wins.
    // The document is read in place, up to its first zero byte.
    const char* text = static_cast<const char*>(message->payload);
    // Values are collected here and set after the whole document has been read, so a document that
    // breaks off halfway changes no item.
    mqttjson::StagedValues<MQTTItem_JSON> staged;
    const bool whole = mqttjson::readEntries(
        text, strnlen(text, static_cast<size_t>(message->payloadlen)), mqttjson::Layout::VariableArray,
        [&](const std::string& name, const Poco::Dynamic::Var& value) {
            // An entry with an unknown name or a value that does not convert is skipped without
            // rejecting the rest of the document.
            auto found = names_.find(name);
            Poco::Dynamic::Var converted;
            if (found != names_.end() &&
                mqttdriver::jsonValueToValue(found->second->dataType(),
                                             mqttpayload::entryText(found->second->dataType(), value), converted))
                staged.set(found->second, std::move(converted));
        });
    if (!whole)
        return;  // not a JSON object
    for (const auto& [item, value] : staged.values()) {
        unsigned short status = StatusGood;
        item->setValue(value, status);
    }
}
