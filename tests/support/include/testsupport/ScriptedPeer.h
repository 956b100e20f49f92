// A peer that answers whatever a test scripts: on a TCP port on 127.0.0.1
// or on a serial device (e.g. one end of a PtyPair). Every request (the
// bytes that arrive until the line is quiet for a moment) is handed to the
// script, whose reply says what to send back, after how long, and whether
// to close the TCP connection afterwards. For faults a real simulator
// cannot make: garbage, wrong checksums, wrong addresses, late answers,
// a peer that closes mid-frame.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

struct PeerReply {
    std::string bytes;  // sent as they are (empty: nothing)
    int delayMs = 0;    // wait before sending
    bool close = false; // TCP: close the connection after sending
};

class ScriptedPeer {
public:
    using Script = std::function<PeerReply(const std::string& request)>;

    // Listens on a free loopback port.
    explicit ScriptedPeer(Script script);
    // Opens `device` raw.
    ScriptedPeer(const std::string& device, Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }
    // Requests handed to the script so far.
    int requests() const { return requests_; }

private:
    void serve();
    // Reads one request from `fd`; false when the peer closed it.
    bool readRequest(int fd, std::string& request);
    // Waits `ms` or until stopped; false when stopped.
    bool sleepUnlessStopped(int ms);

    Script script_;
    int port_ = 0;
    int listenFd_ = -1;
    int deviceFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace testsupport
