#include "mqttcommon/MQTTNetworkLoop.h"
#include "mqttcommon/MQTTHostLookup.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>

namespace {

// connect()'s result when stop() came during the name lookup.
constexpr int kStopped = -100;

// The longest one network wait lasts: a stop() that races with the start
// of a wait is seen after at most this long.
constexpr int kWaitMs = 250;

// Errors after which the library's own thread gives up instead of
// reconnecting; kept so a client behaves as it did on that thread.
bool givesUp(int rc)
{
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    default:
        return false;
    }
}

}  // namespace

MQTTNetworkLoop::MQTTNetworkLoop(mosquitto* handle, ReconnectDelay delay) : handle_(handle), delay_(delay) {}

MQTTNetworkLoop::~MQTTNetworkLoop()
{
    stop(std::chrono::milliseconds(0));
}

void MQTTNetworkLoop::start(const std::string& host, int port, int keepalive, HostName use)
{
    if (handle_ == nullptr || thread_.joinable())
        return;
    host_ = host;
    use_ = use;
    port_ = port;
    keepalive_ = keepalive;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        gaveUp_ = false;
    }
    // Other threads only queue packets; this thread writes them.
    mosquitto_threaded_set(handle_, true);
    thread_ = std::thread(&MQTTNetworkLoop::run, this);
}

bool MQTTNetworkLoop::stop(std::chrono::milliseconds grace)
{
    requestStop(std::chrono::steady_clock::now() + grace);
    return join();
}

void MQTTNetworkLoop::requestStop(std::chrono::steady_clock::time_point deadline)
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            deadline_ = std::min(deadline_, deadline);
            return;
        }
        stopping_ = true;
        deadline_ = deadline;
    }
    // Queues the DISCONNECT and wakes the thread's network wait.
    mosquitto_disconnect(handle_);
    wake_.notify_all();
}

bool MQTTNetworkLoop::join()
{
    if (!thread_.joinable())
        return true;
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return !gaveUp_;
}

bool MQTTNetworkLoop::stopping()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool MQTTNetworkLoop::graceOver()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ || std::chrono::steady_clock::now() < deadline_)
        return false;
    gaveUp_ = true;
    return true;
}

bool MQTTNetworkLoop::pause(unsigned seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

int MQTTNetworkLoop::connect()
{
    MQTTHostLookup lookup(host_);
    while (!lookup.wait(std::chrono::milliseconds(kWaitMs)))
        if (stopping())
            return kStopped;
    if (lookup.addresses().empty()) {
        if (lookupFailure_ != lookup.failure())
            std::fprintf(stderr, "[MQTT] broker host '%s': name lookup failed (%s); trying again\n", host_.c_str(),
                         lookup.failure().c_str());
        lookupFailure_ = lookup.failure();
        return MOSQ_ERR_ERRNO;
    }
    lookupFailure_.clear();
    // The library checks the broker's certificate against the name it was
    // given: a TLS client connects by name (the library's own lookup of a
    // name just answered), any other by address, as the library would: the
    // first that does not fail at once.
    if (use_ == HostName::KeptForTls)
        return mosquitto_connect_async(handle_, host_.c_str(), port_, keepalive_);
    int rc = MOSQ_ERR_ERRNO;
    for (const std::string& address : lookup.addresses())
        if ((rc = mosquitto_connect_async(handle_, address.c_str(), port_, keepalive_)) == MOSQ_ERR_SUCCESS)
            break;
    return rc;
}

void MQTTNetworkLoop::run()
{
    unsigned attempts = 0;
    for (;;) {
        int rc = connect();
        // While connected, connecting or writing the DISCONNECT after
        // stop(); the library closes the socket once that is written.
        while (rc == MOSQ_ERR_SUCCESS) {
            if (graceOver())
                return;
            rc = mosquitto_loop(handle_, kWaitMs, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                attempts = 0;
        }
        if (rc == kStopped || stopping() || givesUp(rc))
            return;
        unsigned seconds = delay_.first;
        if (delay_.longest > delay_.first) {
            seconds = delay_.first * (attempts + 1) * (delay_.exponential ? attempts + 1 : 1);
            if (seconds < delay_.longest)
                ++attempts;
            else
                seconds = delay_.longest;
        }
        if (!pause(seconds))
            return;
    }
}
