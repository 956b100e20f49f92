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

    // How the client is given the broker's host once its name was looked
    // up: by address, or (TLS, whose certificate check needs it) by name.
    enum class HostName { Resolved, KeptForTls };

    // Starts the thread, which connects to host:port and keeps the client
    // connected until stop(); the callbacks run on it. Does nothing while
    // the thread runs. The host's name is looked up before every attempt
    // on a thread stop() does not wait for; a failed lookup is said once
    // and tried again as a failed connect. The thread ends by itself after
    // an error the library does not retry (refused settings, TLS failure).
    void start(const std::string& host, int port, int keepalive, HostName use = HostName::Resolved);
    // Sends DISCONNECT and ends the thread: at once when `grace` is zero
    // (no session), otherwise once the DISCONNECT went out or `grace`
    // passed. False when the grace ran out (what was queued is dropped).
    bool stop(std::chrono::milliseconds grace);
    // stop() in two steps, so that several clients stop side by side:
    // requestStop() sends DISCONNECT, wakes the thread and returns at once;
    // the thread ends once the DISCONNECT went out or at `deadline` (a
    // second request keeps the earlier deadline). join() waits for the
    // thread; false when the deadline ran out first.
    void requestStop(std::chrono::steady_clock::time_point deadline);
    bool join();

private:
    void run();
    // Looks the host up and starts an asynchronous connect: the library's
    // result, or a negative value when stopped during the lookup.
    int connect();
    // Waits `seconds` or until stop(); false when stopped.
    bool pause(unsigned seconds);
    bool stopping();
    bool graceOver();

    mosquitto* handle_;
    ReconnectDelay delay_;
    std::string host_;
    int port_ = 0;
    int keepalive_ = 0;
    HostName use_ = HostName::Resolved;
    // The last lookup failure said, so that a lasting one is said once.
    std::string lookupFailure_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_;
    bool gaveUp_ = false;
    std::thread thread_;
};
