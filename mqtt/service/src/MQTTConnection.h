// Broker connections shared by the service's tasks: one libmosquitto client
// per distinct set of connection settings, handed out by a process-wide
// pool that also decides each connection's MQTT client identifier.
#pragma once

#include "WriteProgress.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct mosquitto;
class MQTTNetworkLoop;
struct mosquitto_message;

// The full identity of a connection; equal keys share one connection.
struct MQTTConnKey {
    std::string host;
    int port = 1883;
    std::string clientId;
    std::string username;
    std::string password;
    bool tls = false;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string willTopic;
    std::string willPayload;
    int keepalive = 60;

    bool operator==(const MQTTConnKey& other) const;
};

struct MQTTConnKeyHash {
    size_t operator()(const MQTTConnKey& key) const;
};

// Text of a CONNACK return code ("unknown" outside 0..5).
const char* connackText(int rc);

class SharedMosqConnection {
public:
    using MessageHandler = std::function<void(const mosquitto_message*)>;
    using StatusHandler = std::function<void(int)>;

    explicit SharedMosqConnection(const MQTTConnKey& key);
    ~SharedMosqConnection();
    SharedMosqConnection(const SharedMosqConnection&) = delete;
    SharedMosqConnection& operator=(const SharedMosqConnection&) = delete;

    // Configures the client (protocol, reconnect delays, credentials, will,
    // TLS); false when the library could not create the client or a
    // certificate file name is not a plain file name. A failed TLS set-up
    // is kept (see tlsFailure) and tried again by start().
    bool init();
    // Starts the network thread and an asynchronous connect; the thread
    // then reconnects after every loss (3 s, then 5 s). A connection asked for
    // TLS whose TLS set-up fails again, or with a Keepalive the library
    // refuses, does not start: it names its tasks and the reason on
    // standard error and stays unconnected.
    void start();
    // Disconnects and waits for the network thread to end, at once while
    // not connected. A queue the broker does not take within kStopGrace is
    // abandoned.
    void stop();
    // The first half of stop(): sends DISCONNECT and returns at once, the
    // grace counted from `now`. The pool asks every connection so before it
    // waits for any, so brokers that do not take their DISCONNECT cost
    // kStopGrace together, not one each.
    void beginStop(std::chrono::steady_clock::time_point now);
    static constexpr std::chrono::seconds kStopGrace{2};

    // 3 without a client, 4 while not connected, else mosquitto_publish's
    // result. On success `ticket` (if given) receives the message's number
    // in the order messages were handed to the library.
    int publish(int* mid, const char* topic, int payloadLength, const void* payload, int qos, bool retain,
                uint64_t* ticket = nullptr);
    // Waits until as many messages as `ticket` counts have been written
    // (QoS 0), acknowledged (QoS 1, 2) or dropped with a lost connection
    // (a count over the connection, not these very messages: what waits
    // stays bounded by what was handed over since), or until `stopped()`
    // holds; wakeWaiters() makes it look again.
    void waitWritten(uint64_t ticket, const std::function<bool()>& stopped);
    void wakeWaiters();
    // Registers `handler` for messages matching `filter`; subscribes at once
    // when connected and the filter is new or asks for a higher QoS.
    void addSubscription(const std::string& filter, int qos, MessageHandler handler);
    void addConnectHandler(StatusHandler handler);
    void addDisconnectHandler(StatusHandler handler);

    // Records a task using this connection (named in its error lines).
    void addTask(unsigned taskId);

    const std::string& clientId() const { return clientId_; }
    bool isConnected() const { return connected_; }
    bool isStarted() const { return started_; }
    // Why the TLS set-up failed; empty when it did not (or TLS is off).
    const std::string& tlsFailure() const { return tlsFailure_; }
    // host:port/clientId [TLS] user=... will=... (never the password).
    std::string label() const;

    void on_connect(int rc);
    void on_disconnect(int rc);
    void on_message(const mosquitto_message* message);
    void on_publish(int mid);

    static void on_connect_thunk(mosquitto*, void* userData, int rc);
    static void on_publish_thunk(mosquitto*, void* userData, int mid);
    static void on_disconnect_thunk(mosquitto*, void* userData, int rc);
    static void on_message_thunk(mosquitto*, void* userData, const mosquitto_message* message);

private:
    struct SubEntry {
        int qos = 0;
        std::vector<MessageHandler> handlers;
    };

    // Subscribes every filter of the table; the caller holds mutex_.
    void subscribeAllLocked();
    // TLS from the certificate folders; false (and tlsFailure_ set) on failure.
    bool setUpTls();
    // "[MQTT] ERROR: <tasks> <label> not connecting: <why>" on standard error.
    void reportNotConnecting(const std::string& why) const;

    std::string host_;
    int port_;
    std::string clientId_;
    std::string username_;
    std::string password_;
    bool tls_;
    std::string caFile_;
    std::string certFile_;
    std::string keyFile_;
    std::string willTopic_;
    std::string willPayload_;
    int keepalive_;

    mosquitto* handle_ = nullptr;
    std::unique_ptr<MQTTNetworkLoop> loop_;
    std::atomic<bool> started_{false};
    bool stoppedOnce_ = false;
    // Set by beginStop(): the stop is under way; whether a session was up.
    bool stopBegun_ = false;
    bool hadSession_ = false;
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::unordered_map<std::string, SubEntry> subscriptions_;
    std::vector<StatusHandler> connectHandlers_;
    std::vector<StatusHandler> disconnectHandlers_;
    std::vector<unsigned> taskIds_;
    std::string tlsFailure_;
    // Messages handed to the library and those written, acknowledged,
    // refused or dropped with the connection.
    WriteProgress progress_;
};

// The process-wide pool of connections. Used only from the plug-in entry
// points, one call at a time, so it has no lock.
class MQTTConnectionPool {
public:
    struct OwnerKey {
        std::string host;
        int port;
        std::string clientId;
        bool operator==(const OwnerKey& other) const;
    };
    struct OwnerKeyHash {
        size_t operator()(const OwnerKey& key) const;
    };

    static MQTTConnectionPool* instance();

    // The connection for `key` (shared with tasks of an equal key), or null
    // when a new one could not be initialised. Decides the client id.
    SharedMosqConnection* acquire(MQTTConnKey key, unsigned taskId);
    void startAll();
    void stopAll();
    // Drops (and so destroys) every connection.
    void clear();
    size_t size() const { return connections_.size(); }

    static std::string sanitizeClientId(const std::string& id);
    static std::string genAutoClientId(unsigned taskId);
    static std::string mutateForConflict(const std::string& id, unsigned taskId);

private:
    std::unordered_map<MQTTConnKey, std::shared_ptr<SharedMosqConnection>, MQTTConnKeyHash> connections_;
    std::unordered_map<OwnerKey, MQTTConnKey, OwnerKeyHash> owners_;
};
