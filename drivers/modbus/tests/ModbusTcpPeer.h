// A Modbus TCP server for the faults of real servers and gateways. It cuts
// requests by their MBAP length, keeps 100 holding registers of unit 1
// (functions 3, 6 and 16; anything else gets exception 1) and hands each
// request's correct answer to a script, which says what goes on the wire
// instead: the answer late, twice, after a frame of another transaction or
// after stray bytes, with a wrong length field, the connection closed...
// Sends are timed, so a late answer never holds up the answers to later
// requests. One connection at a time: a new one replaces the last, whose
// sends still due are dropped with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mbtest {

class ModbusTcpPeer {
public:
    struct Request {
        int number = 0;  // 1 for the first request the peer received
        uint16_t transaction = 0;
        uint8_t function = 0;
        int address = 0;
    };
    struct Send {
        std::string bytes;
        int delayMs = 0;  // after the request came in
        bool close = false;  // closes the connection after these bytes
    };
    // What to send for `request`, whose correct answer (MBAP header
    // included) is `answer`.
    using Script = std::function<std::vector<Send>(const Request& request, const std::string& answer)>;

    // Listens on 127.0.0.1:`port` (0: a free one); without a script every
    // request gets its correct answer at once.
    explicit ModbusTcpPeer(Script script = {}, int port = 0);
    ~ModbusTcpPeer();
    ModbusTcpPeer(const ModbusTcpPeer&) = delete;
    ModbusTcpPeer& operator=(const ModbusTcpPeer&) = delete;

    int port() const { return port_; }
    void set(int address, uint16_t value);
    uint16_t get(int address);
    int requests() const { return requests_; }
    int connections() const { return connections_; }

    // A frame of transaction `transaction` carrying `adu` (unit id, PDU),
    // its length field `length` (-1: the right one).
    static std::string frame(uint16_t transaction, const std::vector<uint8_t>& adu, int length = -1);

private:
    struct Due;
    void serve();
    // Answers every whole request in `input`, scheduling the sends.
    void answerRequests(std::string& input, std::vector<Due>& due);
    std::string correctAnswer(const std::string& request, Request& parsed);

    Script script_;
    int port_ = 0;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<uint16_t> registers_;
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace mbtest
