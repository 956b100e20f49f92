// What the Modbus answer targets share: the input read as a plan of
// requests, each with what the device sends back for it, and the values a
// request's own answer carries, which tell it from every other request's.
// The targets check that a request that succeeds got exactly its own
// values: an answer of an earlier request (doubled, late, replayed) or of
// nobody must never be taken for it.
//
// Every byte of an own answer's data, address and written value has its
// top bit set, and junk from the input never holds a 0x00 byte followed by
// one from 0x01 to 0x7F, so no Modbus TCP frame header with a transaction
// id of this input's requests (1 to kMaxRequests) can be read out of
// anything but the frames built for that transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class MBBaseConnecter;
class MBBaseGroup;

namespace fuzz::modbus {

constexpr size_t kMaxRequests = 8;
constexpr uint8_t kUnit = 1;

// What goes on the wire for a request, besides its own answer.
enum class Piece : uint8_t {
    Own,          // the correct answer
    Previous,     // the own answer of the request before, again
    Foreign,      // a frame of another transaction (TCP) or slave (serial)
    Junk,         // bytes from the input
    LengthFFFF,   // own answer, length field 0xFFFF (serial: cut short)
    LengthLong,   // own answer with bytes after it, counted in its length
    LengthShort,  // own answer whose length field misses its last bytes
    Exception,    // an exception answer
    OtherUnit,    // own answer from another unit
    BadHeader,    // own answer, protocol id not 0 (serial: wrong checksum)
    Count
};

struct Sent {
    Piece piece;
    std::string data;  // Junk and Foreign: their bytes; others: a parameter
};

struct Request {
    uint8_t function = 3;  // 3, 4, 6 or 16
    int count = 3;         // registers read or written
    std::vector<Sent> before;  // on the line before the request goes out
    std::vector<Sent> after;   // sent once the request came in
    bool hangUp = false;       // the device closes or stops after `after`
};

std::vector<Request> readPlan(const uint8_t* data, size_t size);

// Request k's first register address, the register values of its own
// answer (read) or of its write.
uint16_t address(size_t k);
uint16_t ownValue(size_t k, int i);
// The PDU of request k's own answer (reads: function, byte count, values;
// writes: the echo).
std::string ownPdu(size_t k, const Request& request);

// Replaces, in place, every byte of `bytes` that follows a 0x00 byte
// (`before` is the byte sent just ahead of them) with a value that cannot
// be the low byte of a transaction id of this input.
void clearTransactionIds(std::string& bytes, char before);

// Sends request k on `link` as a group does (opening the link when it is
// closed, slave kUnit, a response timeout of timeoutMs), hands a failure
// to the error policy of `policy` and aborts, naming `what`, when a read
// that succeeded holds other values than its own.
void sendRequest(MBBaseConnecter& link, MBBaseGroup& policy, size_t k, const Request& request, unsigned timeoutMs,
                 const char* what);

// The thread of a device: runs serve(stopFd) until the object goes, which
// makes stopFd readable and waits for the thread. As the last member of a
// device it ends before the members serve() uses.
class DeviceThread {
public:
    explicit DeviceThread(const std::function<void(int stopFd)>& serve);
    ~DeviceThread();
    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;

private:
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace fuzz::modbus
