// The network thread of one libmosquitto client. Every connect it makes is
// asynchronous and every wait in it is woken by stop(), so stop() ends a
// connection attempt at once whatever the broker does (drops the SYNs,
// accepts TCP and never answers TLS, freezes). The library's own thread
// reconnects with a blocking connect, which such a broker holds for
// minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;

class MQTTNetworkLoop {
public:
    // Pause before each new attempt after a loss or a failed connect, in
    // seconds, as the library paces it: from `first` growing (linearly, or
    // by the square of the attempt with `exponential`) up to `longest`,
    // back to `first` once the client worked again.
    struct ReconnectDelay {
        unsigned first = 3;
        unsigned longest = 3;
        bool exponential = false;
    };

    MQTTNetworkLoop(mosquitto* handle, ReconnectDelay delay);
    // Ends the thread as stop() without a grace time.
    ~MQTTNetworkLoop();
    MQTTNetworkLoop(const MQTTNetworkLoop&) = delete;
    MQTTNetworkLoop& operator=(const MQTTNetworkLoop&) = delete;

    // libmosquitto refuses a keepalive of 1 to 4 s and one outside 0..65535:
    // such a client never connects.
    static bool acceptsKeepalive(int seconds) { return seconds == 0 || (seconds >= 5 && seconds <= 65535); }

    // Starts the thread, which connects to host:port and keeps the client
    // connected until stop(); the callbacks run on it. Does nothing while
    // the thread runs. The thread ends by itself after an error the library
    // does not retry (refused settings, TLS failure, unknown host).
    void start(const std::string& host, int port, int keepalive);
    // Sends DISCONNECT and ends the thread: at once when `grace` is zero
    // (no session), otherwise once the DISCONNECT went out or `grace`
    // passed. False when the grace ran out (what was queued is dropped).
    bool stop(std::chrono::milliseconds grace);

private:
    void run();
    // Waits `seconds` or until stop(); false when stopped.
    bool pause(unsigned seconds);
    bool stopping();
    bool graceOver();

    mosquitto* handle_;
    ReconnectDelay delay_;
    std::string host_;
    int port_ = 0;
    int keepalive_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_;
    bool gaveUp_ = false;
    std::thread thread_;
};
