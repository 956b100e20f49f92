/*
 * Turns tasks' connection settings into running MQTT clients and passes their traffic through. The
 * pool settles a client identifier, then shares or builds a connection; starting it sets a network
 * loop going, whose libmosquitto callbacks come back through static thunks to the object.
 * Connected state is an atomic flag, the filter and handler tables sit behind a mutex, and a
 * progress counter links publishing to the callbacks that report messages done. Acquiring comes
 * before starting, and stopping before the pool is cleared, because callers hold plain pointers
 * that clearing invalidates.
 */
#include "MQTTConnection.h"
#include "mqttcommon/MQTTBroker.h"
#include "mqttcommon/MQTTNetworkLoop.h"
#include "mqttcommon/MQTTTls.h"

#include <mosquitto.h>

#include <Poco/UUIDGenerator.h>

#include <cstdio>
#include <tuple>

namespace {

// The shifted seed makes the result depend on the order of the calls, so equal values in different
// fields, such as a user name and a password swapped, normally hash differently.
template <class T>
void hashCombine(size_t& seed, const T& value)
{
    seed ^= std::hash<T>()(value) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
}


}  // namespace

// Keepalive, will and password count as much as the host: two tasks that differ in just one of
// them do not share a client. A field added to the key belongs here and in the hash below.
bool MQTTConnKey::operator==(const MQTTConnKey& o) const
{
    return std::tie(host, port, clientId, username, password, tls, caFile, certFile, keyFile, willTopic, willPayload,
                    keepalive) ==
           std::tie(o.host, o.port, o.clientId, o.username, o.password, o.tls, o.caFile, o.certFile, o.keyFile,
                    o.willTopic, o.willPayload, o.keepalive);
}

size_t MQTTConnKeyHash::operator()(const MQTTConnKey& k) const
{
    // Keys that compare equal must hash equal, so only fields that operator== compares may be
    // mixed in. Leaving one out would merely cost collisions; adding one that is not compared
    // would make lookups miss.
    size_t seed = 0;
    hashCombine(seed, k.host);
    hashCombine(seed, k.port);
    hashCombine(seed, k.clientId);
    hashCombine(seed, k.username);
    hashCombine(seed, k.password);
    hashCombine(seed, k.tls ? 1 : 0);
    hashCombine(seed, k.caFile);
    hashCombine(seed, k.certFile);
    hashCombine(seed, k.keyFile);
    hashCombine(seed, k.willTopic);
    hashCombine(seed, k.willPayload);
    hashCombine(seed, k.keepalive);
    return seed;
}

const char* connackText(int rc)
{
    static const char* const texts[] = {"OK",
                                        "Refused: protocol version",
                                        "Refused: identifier rejected",
                                        "Refused: broker unavailable",
                                        "Refused: bad username/password",
                                        "Refused: not authorised"};
    // The range check guards the array: 5 gives "Refused: not authorised", while 6 or -1 gives
    // "unknown".
    return rc >= 0 && rc <= 5 ? texts[rc] : "unknown";
}

SharedMosqConnection::SharedMosqConnection(const MQTTConnKey& key)
    : host_(key.host),
      port_(key.port),
      clientId_(key.clientId),
      username_(key.username),
      password_(key.password),
      tls_(key.tls),
      caFile_(key.caFile),
      certFile_(key.certFile),
      keyFile_(key.keyFile),
      willTopic_(key.willTopic),
      willPayload_(key.willPayload),
      keepalive_(key.keepalive)
{
    // The true asks for a clean session, so the broker keeps no subscriptions across connections
    // and on_connect() has to send them again. The handle may come back null, which the other
    // methods test for.
    handle_ = mosquitto_new(clientId_.c_str(), true, this);
    loop_ = std::make_unique<MQTTNetworkLoop>(handle_, MQTTNetworkLoop::ReconnectDelay{3, 5, true});
}

SharedMosqConnection::~SharedMosqConnection()
{
    if (!handle_)
        return;
    // The network loop is stopped, with no grace, before the handle is destroyed, since its
    // callbacks use both the handle and this object.
    loop_->stop(std::chrono::milliseconds(0));
    mosquitto_destroy(handle_);
}

std::string SharedMosqConnection::label() const
{
    std::string l = host_ + ":" + std::to_string(port_) + "/" + clientId_;
    if (tls_)
        l += " [TLS]";
    if (!username_.empty())
        l += " user=" + username_;
    if (!willTopic_.empty())
        l += " will=" + willTopic_;
    return l;
}

// Runs once from the pool and again from start() after a reinitialise, which wipes callbacks and
// options; whatever the client needs before connecting therefore belongs here, not in the
// constructor.
bool SharedMosqConnection::init()
{
    if (!handle_)
        return false;
    mosquitto_user_data_set(handle_, this);
    mosquitto_connect_callback_set(handle_, &SharedMosqConnection::on_connect_thunk);
    mosquitto_disconnect_callback_set(handle_, &SharedMosqConnection::on_disconnect_thunk);
    mosquitto_message_callback_set(handle_, &SharedMosqConnection::on_message_thunk);
    mosquitto_publish_callback_set(handle_, &SharedMosqConnection::on_publish_thunk);
    mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // An empty password is passed as null, so the client sends a user name without a password
    // instead of one of zero length.
    if (!username_.empty())
        mosquitto_username_pw_set(handle_, username_.c_str(), password_.empty() ? nullptr : password_.c_str());
    // The will is registered with QoS 2 and not retained. It travels in the CONNECT packet, so it
    // has to be set before the loop starts.
    if (!willTopic_.empty())
        mosquitto_will_set(handle_, willTopic_.c_str(), static_cast<int>(willPayload_.size()), willPayload_.data(), 2,
                           false);
    if (tls_) {
        // The configuration names bare files inside the certificate
        // folders; a name that would leave its folder is refused.
        const MQTTTlsFiles files{caFile_, certFile_, keyFile_};
        if (const std::string* name = notPlainFileName(files)) {
            std::fprintf(stderr, "[MQTT] ERROR: certificate file name '%s' of %s is not a plain file name\n",
                         name->c_str(), label().c_str());
            return false;
        }
        // The result is dropped on purpose: init() still succeeds, and start() reads tlsFailure_
        // to decide whether to try again.
        setUpTls();
    }
    return true;
}

// The leading :: picks the free function of the same name; without it the call would resolve to
// this member. An empty string from it means success.
bool SharedMosqConnection::setUpTls()
{
    tlsFailure_ = ::setUpTls(handle_, MQTTTlsFiles{caFile_, certFile_, keyFile_}, {kMqttClientCertsDir});
    return tlsFailure_.empty();
}

void SharedMosqConnection::addTask(unsigned taskId)
{
    taskIds_.push_back(taskId);
}

void SharedMosqConnection::start()
{
    // A call on a running connection does nothing, so startAll() may be repeated after more tasks
    // were added.
    if (!handle_ || started_)
        return;
    // A client stopped while connecting keeps that run's socket, which the
    // new network thread and the new connect would both use: a restart
    // begins from a fresh client.
    if (stoppedOnce_ &&
        (mosquitto_reinitialise(handle_, clientId_.c_str(), true, this) != MOSQ_ERR_SUCCESS || !init())) {
        std::fprintf(stderr, "[MQTT] ERROR: %s cannot be set up again\n", label().c_str());
        return;
    }
    // Without its TLS settings the library would connect in the clear.
    if (tls_ && !tlsFailure_.empty() && !setUpTls()) {
        reportNotConnecting("TLS set-up failed: " + tlsFailure_);
        return;
    }
    if (!MQTTNetworkLoop::acceptsKeepalive(keepalive_)) {
        reportNotConnecting("Keepalive " + std::to_string(keepalive_) + " refused (0, or 5 to 65535 seconds)");
        return;
    }
    // Set only after the checks above have passed, so a refused connection stays unstarted and a
    // later start() tries again. The exchange lets just one caller reach the loop.
    if (started_.exchange(true))
        return;
    loop_->start(host_, port_, keepalive_,
                 tls_ ? MQTTNetworkLoop::HostName::KeptForTls : MQTTNetworkLoop::HostName::Resolved);
}

void SharedMosqConnection::reportNotConnecting(const std::string& why) const
{
    std::string tasks;
    // Tasks 7 and 9 come out as "task#7,#9".
    for (unsigned id : taskIds_)
        tasks += (tasks.empty() ? "task#" : ",#") + std::to_string(id);
    std::fprintf(stderr, "[MQTT] ERROR: %s %s not connecting: %s\n", tasks.empty() ? "no task" : tasks.c_str(),
                 label().c_str(), why.c_str());
}

void SharedMosqConnection::beginStop(std::chrono::steady_clock::time_point now)
{
    // A stop already under way keeps its first deadline: when stop() calls this again after the
    // pool did, the grace is not extended.
    if (!handle_ || !started_ || stopBegun_)
        return;
    stopBegun_ = true;
    // Publishing needs a session, so only a connected client has a queue;
    // the DISCONNECT goes out behind it. A broker that does not take it in
    // time (stalled, or a slow link) is not waited for, nor is a connection
    // attempt.
    hadSession_ = connected_;
    // Whether there was a session is remembered above because the disconnect callback clears
    // connected_ before stop() needs to know. Without a session the deadline is `now` itself.
    loop_->requestStop(now + (hadSession_ ? std::chrono::milliseconds(kStopGrace) : std::chrono::milliseconds(0)));
}

void SharedMosqConnection::stop()
{
    beginStop(std::chrono::steady_clock::now());
    // Taking the flag down by exchange makes a second stop() return here instead of joining the
    // loop twice.
    if (!handle_ || !started_.exchange(false))
        return;
    stopBegun_ = false;
    if (!loop_->join() && hadSession_)
        std::fprintf(stderr, "[MQTT] %s: queue not written within %llds, dropping it\n", label().c_str(),
                     static_cast<long long>(kStopGrace.count()));
    stoppedOnce_ = true;
    // Done after the join, for the case where no disconnect callback came: publish() must refuse
    // from now on, and scans waiting for a ticket must be let go.
    connected_ = false;
    progress_.settleAll();
}

int SharedMosqConnection::publish(int* mid, const char* topic, int payloadLength, const void* payload, int qos,
                                  bool retain, uint64_t* ticket)
{
    if (!handle_)
        return MOSQ_ERR_INVAL;
    // Refused before a number is taken, so the progress count and the caller's ticket stay
    // untouched.
    if (!connected_)
        return MOSQ_ERR_NO_CONN;
    // Numbered before it is handed over: the library may write it (and
    // report it) before mosquitto_publish returns.
    const uint64_t number = progress_.handOver();
    int rc = mosquitto_publish(handle_, mid, topic, payloadLength, payload, qos, retain);
    // A message the library refused will get no publish callback, so it is counted as done here.
    // Otherwise the done count would stay one behind and later waits would last too long.
    if (rc != MOSQ_ERR_SUCCESS)
        progress_.markDone();
    else if (ticket)
        *ticket = number;
    return rc;
}

void SharedMosqConnection::waitWritten(uint64_t ticket, const std::function<bool()>& stopped)
{
    progress_.waitDone(ticket, stopped);
}

void SharedMosqConnection::wakeWaiters()
{
    progress_.wakeWaiters();
}

void SharedMosqConnection::addSubscription(const std::string& filter, int qos, MessageHandler handler)
{
    bool subscribeNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A filter not seen before gets an empty entry here, which is why an empty handler list
        // below means "new".
        SubEntry& entry = subscriptions_[filter];
        if (entry.handlers.empty()) {
            entry.qos = qos;
            // Read under the mutex that on_connect() holds while it sets the flag and subscribes
            // the table. Either the flag is already up and this call subscribes, or the coming
            // on_connect() finds the entry; a filter cannot fall between the two.
            subscribeNow = connected_;
        } else if (entry.qos < qos) {
            // With QoS 1 on record, a request for 2 raises the entry and subscribes again, which
            // replaces the broker's subscription; a request for 0 only adds its handler.
            entry.qos = qos;
            subscribeNow = connected_;
        }
        entry.handlers.push_back(std::move(handler));
    }
    if (subscribeNow && handle_) {
        // The handler is already in the table, so retained messages sent in answer find it. If the
        // call fails the entry stays and is subscribed at the next connect.
        int rc = mosquitto_subscribe(handle_, nullptr, filter.c_str(), qos);
        if (rc != MOSQ_ERR_SUCCESS)
            std::fprintf(stderr, "[MQTT] late subscribe '%s' failed: %s\n", filter.c_str(), mosquitto_strerror(rc));
    }
}

// The handler is only stored: on a connection that is already up it first runs at the next connect
// result.
void SharedMosqConnection::addConnectHandler(StatusHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connectHandlers_.push_back(std::move(handler));
}

void SharedMosqConnection::addDisconnectHandler(StatusHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    disconnectHandlers_.push_back(std::move(handler));
}

void SharedMosqConnection::subscribeAllLocked()
{
    // One failing filter does not stop the rest; it is tried again at the next successful connect.
    for (const auto& [filter, entry] : subscriptions_) {
        int rc = mosquitto_subscribe(handle_, nullptr, filter.c_str(), entry.qos);
        if (rc != MOSQ_ERR_SUCCESS)
            std::fprintf(stderr, "[MQTT] subscribe '%s' failed: %s\n", filter.c_str(), mosquitto_strerror(rc));
    }
}

void SharedMosqConnection::on_connect(int rc)
{
    std::fprintf(stderr, "[MQTT] %s connect rc=%d (%s)\n", label().c_str(), rc, connackText(rc));
    std::vector<StatusHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc == 0) {
            connected_ = true;
            subscribeAllLocked();
        }
        // Copied so that the handlers run without the mutex; one that calls addSubscription()
        // would otherwise deadlock. They run for refused connects too and must look at rc.
        handlers = connectHandlers_;
    }
    for (auto& h : handlers)
        h(rc);
}

void SharedMosqConnection::on_disconnect(int rc)
{
    std::fprintf(stderr, "[MQTT] %s disconnected rc=%d\n", label().c_str(), rc);
    // Cleared before the counts are settled, so that publish() calls from here on are refused
    // rather than counted against a lost connection.
    connected_ = false;
    // Queued QoS 0 messages are dropped; QoS 1 and 2 ones are sent again
    // after a reconnect. Either way no scan waits for them any more.
    progress_.settleAll();
    std::vector<StatusHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers = disconnectHandlers_;
    }
    for (auto& h : handlers)
        h(rc);
}

void SharedMosqConnection::on_message(const mosquitto_message* message)
{
    if (!message || !message->topic)
        return;
    std::vector<MessageHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A filter without wildcards equals its topic, so a hash lookup finds it. For topic "a/b"
        // the handlers of "a/b" come first, then those of filters such as "a/+" or "a/#" from the
        // scan.
        auto exact = subscriptions_.find(message->topic);
        if (exact != subscriptions_.end())
            handlers = exact->second.handlers;
        for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
            // Already taken by the lookup; matching it again would call its handlers twice.
            if (it == exact)
                continue;
            bool match = false;
            if (mosquitto_topic_matches_sub(it->first.c_str(), message->topic, &match) == MOSQ_ERR_SUCCESS && match)
                handlers.insert(handlers.end(), it->second.handlers.begin(), it->second.handlers.end());
        }
    }
    // The library frees the message once the callback returns, so a handler must copy what it
    // wants to keep.
    for (auto& h : handlers)
        h(message);
}

// The message id is ignored, because progress is a count and not a record of single messages.
void SharedMosqConnection::on_publish(int)
{
    progress_.markDone();
}

// The library takes plain C function pointers, so each thunk recovers the object from the user
// data, which init() sets to `this`.
void SharedMosqConnection::on_publish_thunk(mosquitto*, void* userData, int mid)
{
    static_cast<SharedMosqConnection*>(userData)->on_publish(mid);
}

void SharedMosqConnection::on_connect_thunk(mosquitto*, void* userData, int rc)
{
    static_cast<SharedMosqConnection*>(userData)->on_connect(rc);
}

void SharedMosqConnection::on_disconnect_thunk(mosquitto*, void* userData, int rc)
{
    static_cast<SharedMosqConnection*>(userData)->on_disconnect(rc);
}

void SharedMosqConnection::on_message_thunk(mosquitto*, void* userData, const mosquitto_message* message)
{
    static_cast<SharedMosqConnection*>(userData)->on_message(message);
}

// Narrower than MQTTConnKey because a broker allows one session per client identifier: a second
// client using the same one would throw the first off, whatever its other settings.
bool MQTTConnectionPool::OwnerKey::operator==(const OwnerKey& o) const
{
    return host == o.host && port == o.port && clientId == o.clientId;
}

size_t MQTTConnectionPool::OwnerKeyHash::operator()(const OwnerKey& k) const
{
    size_t seed = 0;
    hashCombine(seed, k.host);
    hashCombine(seed, k.port);
    hashCombine(seed, k.clientId);
    return seed;
}

MQTTConnectionPool* MQTTConnectionPool::instance()
{
    static MQTTConnectionPool pool;
    return &pool;
}

std::string MQTTConnectionPool::sanitizeClientId(const std::string& id)
{
    std::string kept;
    for (char c : id) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below; as
        // unsigned they pass, so UTF-8 text survives.
        auto b = static_cast<unsigned char>(c);
        if (b > 0x1F && b != 0x7F)
            kept.push_back(c);
    }
    // Only outer spaces are trimmed: " pump\t 1 " becomes "pump 1". An identifier of nothing but
    // spaces and control characters becomes empty.
    size_t first = kept.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    size_t last = kept.find_last_not_of(' ');
    return kept.substr(first, last - first + 1);
}

std::string MQTTConnectionPool::genAutoClientId(unsigned taskId)
{
    std::string uuid = Poco::UUIDGenerator::defaultGenerator().create().toString();
    std::string hex;
    for (char c : uuid)
        if (c != '-')
            hex.push_back(c);
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04X", taskId & 0xFFFFu);
    // 3 + 4 + 16 makes 23 characters, the longest identifier MQTT 3.1.1 obliges servers to accept.
    // Only the low 16 bits of the task id show, so 0x12345 gives "2345"; the UUID digits keep such
    // tasks apart.
    return sanitizeClientId("TKV" + std::string(prefix) + hex.substr(0, 16));
}

// The suffix depends only on the task, so the same conflict gives the same name again: "pump" for
// task 26 becomes "pump-1A".
std::string MQTTConnectionPool::mutateForConflict(const std::string& id, unsigned taskId)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%X", taskId);
    return sanitizeClientId(id + suffix);
}

SharedMosqConnection* MQTTConnectionPool::acquire(MQTTConnKey key, unsigned taskId)
{
    if (!key.clientId.empty())
        key.clientId = sanitizeClientId(key.clientId);
    // Tested after cleaning, so an identifier that cleaned away to nothing also gets a generated
    // one. Being random, it keeps tasks without an identifier from sharing a connection.
    if (key.clientId.empty())
        key.clientId = genAutoClientId(taskId);

    for (int renames = 0;;) {
        auto owner = owners_.find(OwnerKey{key.host, key.port, key.clientId});
        // The name is usable when nobody holds it or when its holder has exactly these settings,
        // in which case the lookup below finds the shared connection.
        if (owner == owners_.end() || owner->second == key)
            break;
        std::string renamed = mutateForConflict(key.clientId, taskId);
        std::fprintf(stderr,
                     "[MQTT] WARN: client_id '%s' on %s:%d already used with different user/will/tls; "
                     "downgrading task#%u to new client_id '%s'\n",
                     key.clientId.c_str(), key.host.c_str(), key.port, taskId, renamed.c_str());
        key.clientId = renamed;
        if (++renames == 5)
            break;
    }

    // Uses the final identifier, so it must follow the renaming. A task renamed earlier finds its
    // own connection again, while another task with the same settings has a different suffix and
    // gets its own.
    auto found = connections_.find(key);
    if (found != connections_.end()) {
        found->second->addTask(taskId);
        return found->second.get();
    }

    auto connection = std::make_shared<SharedMosqConnection>(key);
    if (!connection->init()) {
        std::fprintf(stderr, "[MQTT] ERROR: failed to init connection %s\n", connection->label().c_str());
        // Nothing has been entered in either table yet, so a failed connection leaves its
        // identifier free and the next call starts afresh.
        return nullptr;
    }
    connection->addTask(taskId);
    // Both tables are filled together: an owner without a connection would force renames for a
    // name not in use.
    owners_.emplace(OwnerKey{key.host, key.port, key.clientId}, key);
    connections_.emplace(key, connection);
    std::fprintf(stderr, "[MQTT] new connection %s\n", connection->label().c_str());
    // The pool keeps ownership; the pointer is good until clear().
    return connection.get();
}

void MQTTConnectionPool::startAll()
{
    for (auto& [key, connection] : connections_)
        connection->start();
}

void MQTTConnectionPool::stopAll()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto& [key, connection] : connections_)
        connection->beginStop(now);
    // These calls only wait and tidy up, as each stop was begun above; with three stalled brokers
    // the deadlines pass together after 2 seconds, not 6.
    for (auto& [key, connection] : connections_)
        connection->stop();
}

void MQTTConnectionPool::clear()
{
    connections_.clear();
    owners_.clear();
}
