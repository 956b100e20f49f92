// The tasks of the MQTT service: a common base (settings, connection
// binding, the scan activity), the plain task (one topic per variable) and
// the text-template task, and the records that bind variables to topics.
#pragma once

#include "MQTTConnection.h"
#include "mqttcommon/ReceivedPayload.h"

#include "tagstore/TagStore.h"

#include <Poco/Event.h>
#include <Poco/Runnable.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Publishes one payload; (message id out or null, length, bytes).
using PublishFunction = std::function<int(int* mid, int payloadLength, const char* payload)>;

// A body run on the process's default thread pool, with a stop-requested
// flag (initially set), a running flag and a wait for the run's end. The
// end is signalled under the activity's lock, so the owner may be
// destroyed as soon as wait() returns.
class ScanActivity : private Poco::Runnable {
public:
    explicit ScanActivity(std::function<void()> body) : body_(std::move(body)) {}
    ~ScanActivity() override;

    // Starts a run unless one is active; false when no thread was free.
    bool start();
    void stop() { stopped_ = true; }
    void wait();
    bool isStopped() const { return stopped_; }
    bool isRunning() const { return running_; }

private:
    void run() override;

    std::function<void()> body_;
    std::atomic<bool> stopped_{true};
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable done_;
};

// The interface of every task of the service.
class AbstractService {
public:
    virtual bool init() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual ~AbstractService() = default;
};

class MQTTServiceTask_Base : public AbstractService {
public:
    MQTTServiceTask_Base(unsigned taskId, unsigned scanRateMs, float deadBand, std::string clientId);
    ~MQTTServiceTask_Base() override;

    bool init() override { return true; }
    void start() override {}
    // Asks the scan to end and waits for it.
    void stop() override;

    virtual void connect_callback(int rc);
    // Asks the scan to end without waiting (runs on the network thread).
    virtual void disconnect_callback(int rc);
    virtual void message_callback(const mosquitto_message* message);
    virtual void resetDeadBand() {}
    virtual void runTask() {}

    void setBroker(const char* host, int port, int keepalive);
    void setWill(std::string topic, std::string payload);
    void username_pw_set(const char* user, const char* password);
    void setSecure(std::string caFile, std::string certFile, std::string keyFile);
    MQTTConnKey buildConnKey() const;
    void bindConnection(SharedMosqConnection* connection);
    // Publishes on the bound connection and remembers the message, so the
    // next scan waits until it is written.
    int publishMessage(int* mid, const std::string& topic, int payloadLength, const char* payload, int qos,
                       bool retain);
    // Starts the scan once a previous run has ended.
    void safeStart();

    unsigned taskId() const { return taskId_; }
    const std::string& clientId() const { return clientId_; }
    SharedMosqConnection* connection() const { return connection_; }
    void setPublishAll(bool on) { publishAll_ = on; }

protected:
    // After a successful connect: once a previous run has ended, forget
    // what was published and start a new run (so everything goes out again).
    void resetAndStart();
    // Ends the scan and waits; every subclass destructor calls it first so
    // no scan touches members that are being released.
    void stopAndWait();
    // Between two scans: waits on the stop event for at most the scan rate,
    // then until the messages of the scan are written, so the library
    // never holds more than one scan's messages (at scan rate 0 the task
    // publishes as fast as the connection takes them).
    void pause();
    bool stopRequested() { return activity_.isStopped(); }
    void waitForPreviousRun();
    // Starts a run on the default pool; reports when no thread was free.
    void startActivity();
    // The size check of the task's received messages, reporting on
    // standard error.
    mqttpayload::PayloadLimit payloadLimit(mqttpayload::PayloadLimit::Kind kind) const;

    unsigned taskId_;
    SharedMosqConnection* connection_ = nullptr;
    std::string clientId_;
    unsigned scanRate_;
    float deadBand_;
    std::string host_ = "127.0.0.1";
    int port_ = 1883;
    int keepalive_ = 60;
    std::string username_;
    std::string password_;
    bool tls_ = false;
    std::string caFile_;
    std::string certFile_;
    std::string keyFile_;
    std::string willTopic_;
    std::string willPayload_;
    bool publishAll_ = false;
    // The number of the scan's last message handed to the connection.
    std::atomic<uint64_t> lastTicket_{0};
    ScanActivity activity_;
    Poco::Event stopEvent_{true};
};

// Binds one variable of a plain task to its publish and subscribe topics.
class MQTTMapping {
public:
    MQTTMapping(const char* pubTopic, const char* subTopic, _VAR_TYPE type, AbstractVariable* variable);
    virtual ~MQTTMapping() = default;

    bool IOwrite(Poco::Dynamic::Var& value);

    PublishFunction publish;
    std::string pubTopic;
    std::string subTopic;
    _VAR_TYPE dataType;
    AbstractVariable* variable;
    Poco::Dynamic::Var lastValue;
};

// Binds one variable of a JSON task to its name in documents.
class MQTTMapping_JSON {
public:
    MQTTMapping_JSON(const char* name, _Data_ACCESS access, _VAR_TYPE type, AbstractVariable* variable);
    virtual ~MQTTMapping_JSON() = default;

    bool IOwrite(Poco::Dynamic::Var& value);
    // "Bool", "Int8", ... "String"; "" for an unknown code.
    const char* getDatatypeStr() const;

    std::string name;
    std::string documentName;
    _VAR_TYPE dataType;
    _Data_ACCESS access;
    AbstractVariable* variable;
    Poco::Dynamic::Var lastValue;
    unsigned short lastQuality = 0xFFFF;
};

// Plain task: publishes each variable's changes as text on its own topic
// and writes text received on a subscribe topic into the variable.
class MQTTServiceTask : public MQTTServiceTask_Base {
public:
    MQTTServiceTask(unsigned taskId, unsigned scanRateMs, float deadBand, std::string clientId);
    ~MQTTServiceTask() override;

    void connect_callback(int rc) override;
    void message_callback(const mosquitto_message* message) override;
    void resetDeadBand() override;
    void runTask() override;

    // Takes ownership of `mapping` (kept in list order).
    void addMapping(MQTTMapping* mapping) { mappings_.push_back(mapping); }
    const std::vector<MQTTMapping*>& mappings() const { return mappings_; }
    // Enters `mapping` for `topic` unless the topic is taken.
    void addSubItem(std::string topic, MQTTMapping* mapping);

private:
    // Whether a mapping's new reading is to be published.
    bool shouldPublish(const MQTTMapping& mapping, const Poco::Dynamic::Var& value, unsigned short quality) const;

    std::vector<MQTTMapping*> mappings_;
    std::unordered_map<std::string, MQTTMapping*> subscriptions_;
    mqttpayload::PayloadLimit limit_ = payloadLimit(mqttpayload::PayloadLimit::Kind::PlainValue);
};

// Template task: fills "$name$" and "$TIME$" placeholders of a text and
// publishes it at every scan.
class MQTTServiceTask_Custom : public MQTTServiceTask_Base {
public:
    MQTTServiceTask_Custom(unsigned taskId, unsigned scanRateMs, float deadBand, std::string clientId);
    ~MQTTServiceTask_Custom() override;

    void connect_callback(int rc) override;
    void message_callback(const mosquitto_message*) override {}
    void runTask() override;

    void setContext(std::string text) { context_ = std::move(text); }
    // Builds the list of variables the template names.
    void preparation(std::string text);
    // The template with variable values and the local time filled in.
    std::string convert(std::string text);

    PublishFunction publish;
    std::string pubTopic;
    int pubQos = 0;
    bool retain = false;

private:
    std::string context_;
    std::vector<std::pair<std::string, AbstractVariable*>> variables_;
};

// Helpers the task kinds share.
namespace mqttservice {
// Local time as "%Y-%m-%dT%T".
std::string localTimeText();
// Text form of a value; empty for an empty value or one without a text form.
bool valueText(const Poco::Dynamic::Var& value, std::string& text);
// Exactly one empty, or different text forms.
bool valueDiffers(const Poco::Dynamic::Var& a, const Poco::Dynamic::Var& b);
// |a - b| as 64-bit floats, false when either does not convert.
bool absDifference(const Poco::Dynamic::Var& a, const Poco::Dynamic::Var& b, double& diff);
// A value's truth (false for an empty value or one that does not convert).
bool truth(const Poco::Dynamic::Var& value);
}  // namespace mqttservice
