#include "mqttcommon/MQTTNetworkLoop.h"

#include <mosquitto.h>

namespace {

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

void MQTTNetworkLoop::start(const std::string& host, int port, int keepalive)
{
    if (handle_ == nullptr || thread_.joinable())
        return;
    host_ = host;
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
    if (!thread_.joinable())
        return true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        deadline_ = std::chrono::steady_clock::now() + grace;
    }
    // Queues the DISCONNECT and wakes the thread's network wait.
    mosquitto_disconnect(handle_);
    wake_.notify_all();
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

void MQTTNetworkLoop::run()
{
    int rc = mosquitto_connect_async(handle_, host_.c_str(), port_, keepalive_);
    unsigned attempts = 0;
    for (;;) {
        // While connected, connecting or writing the DISCONNECT after
        // stop(); the library closes the socket once that is written.
        while (rc == MOSQ_ERR_SUCCESS) {
            if (graceOver())
                return;
            rc = mosquitto_loop(handle_, kWaitMs, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                attempts = 0;
        }
        if (stopping() || givesUp(rc))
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
        rc = mosquitto_reconnect_async(handle_);
    }
}
