/*
 * Turns fuzz input into Modbus requests and catches a read that accepts another request's answer.
 * readPlan draws the requests; a request's index k then fixes its address and register values, so
 * ownPdu, which builds the answer, and sendRequest, which checks it, agree without shared state.
 * sendRequest runs one exchange under the link's mutex and aborts on a wrong value. DeviceThread
 * runs a device's serving function beside it until destroyed.
 */
#include "ModbusAnswers.h"

#include "FuzzSupport.h"
#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBGroup.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fuzz::modbus {

namespace {

constexpr uint8_t kFunctions[] = {3, 4, 6, 16};
constexpr size_t kMaxPieces = 5;
constexpr size_t kMaxPending = 2;
// Counts whose bytes on the wire (byte count, length, quantity) all lie
// above kMaxRequests.
constexpr int kMinReadCount = 3;
// The echo of a write holds the count as a word with high byte 0, so its low byte must exceed the
// highest transaction id, 8.
constexpr int kMinWriteCount = kMaxRequests + 1;
constexpr int kMaxCount = 60;
constexpr size_t kMaxJunk = 253;

Sent readSent(ChunkReader& input, Piece piece)
{
    // Bytes beyond kMaxJunk are consumed and dropped, so the next read still starts at the next
    // field.
    if (piece == Piece::Junk || piece == Piece::Foreign)
        return {piece, input.next().substr(0, kMaxJunk)};
    return {piece, std::string(1, static_cast<char>(input.byte()))};
}

void put(std::string& bytes, uint16_t word)
{
    bytes += static_cast<char>(word >> 8);
    bytes += static_cast<char>(word & 0xFF);
}

}  // namespace

std::vector<Request> readPlan(const uint8_t* data, size_t size)
{
    ChunkReader input(data, size);
    // Used-up input reads as zeros, so empty input still gives a plan: one request, function 3,
    // three registers, no extra pieces.
    std::vector<Request> plan(1 + input.byte() % kMaxRequests);
    for (Request& request : plan) {
        request.function = kFunctions[input.byte() % 4];
        const uint8_t count = input.byte();
        if (request.function == 6)
            request.count = 1;
        else if (request.function == 16)
            request.count = kMinWriteCount + count % (kMaxCount - kMinWriteCount + 1);
        else
            request.count = kMinReadCount + count % (kMaxCount - kMinReadCount + 1);
        const size_t pending = input.byte() % (kMaxPending + 1);
        for (size_t i = 0; i < pending; ++i)
            request.before.push_back(readSent(input, input.byte() & 1 ? Piece::Junk : Piece::Previous));
        // Own is only one of the kinds drawn, so a request may get no correct answer, or several.
        const size_t pieces = input.byte() % (kMaxPieces + 1);
        for (size_t i = 0; i < pieces; ++i)
            request.after.push_back(
                readSent(input, static_cast<Piece>(input.byte() % static_cast<uint8_t>(Piece::Count))));
        request.hangUp = input.byte() & 1;
    }
    return plan;
}

uint16_t address(size_t k)
{
    return static_cast<uint16_t>(0x8080 | k << 8);
}

// k sits in bits 8 to 10 and i, below 60, under bit 7, so no two values of a plan coincide: k 2, i
// 5 gives 0x8285.
uint16_t ownValue(size_t k, int i)
{
    return static_cast<uint16_t>(0x8080 | k << 8 | static_cast<unsigned>(i));
}

std::string ownPdu(size_t k, const Request& request)
{
    std::string pdu(1, static_cast<char>(request.function));
    switch (request.function) {
    case 6:
        put(pdu, address(k));
        put(pdu, ownValue(k, 0));
        break;
    case 16:
        put(pdu, address(k));
        put(pdu, static_cast<uint16_t>(request.count));
        break;
    default:
        // At most 120, so it fits one byte. Request 1 reading three registers gets 03 06 81 80 81
        // 81 81 82.
        pdu += static_cast<char>(2 * request.count);
        for (int i = 0; i < request.count; ++i)
            put(pdu, ownValue(k, i));
        break;
    }
    return pdu;
}

void clearTransactionIds(std::string& bytes, char before)
{
    for (char& c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        // 00 05 becomes 00 85; 00 00 stays, and its second zero still counts for the byte after
        // it.
        if (before == 0 && byte >= 1 && byte <= 0x7F)
            c = static_cast<char>(byte | 0x80);
        before = c;
    }
}

namespace {

// Aborts when the values of a read that succeeded are not its own.
void checkOwn(size_t k, const Request& request, const uint16_t* words, const char* what)
{
    for (int i = 0; i < request.count; ++i) {
        if (words[i] != ownValue(k, i)) {
            std::fprintf(stderr, "%s: request %zu (function %u) took register %d = 0x%04X, its own is 0x%04X\n",
                         what, k, static_cast<unsigned>(request.function), i, static_cast<unsigned>(words[i]),
                         static_cast<unsigned>(ownValue(k, i)));
            std::abort();
        }
    }
}

int send(ModbusContext& context, size_t k, const Request& r, uint16_t* words)
{
    switch (r.function) {
    case 3:
        return context.readRegisters(address(k), r.count, words);
    case 4:
        return context.readInputRegisters(address(k), r.count, words);
    case 6:
        return context.writeRegister(address(k), ownValue(k, 0));
    default:
        for (int i = 0; i < r.count; ++i)
            words[i] = ownValue(k, i);
        return context.writeRegisters(address(k), r.count, words);
    }
}

}  // namespace

void sendRequest(MBBaseConnecter& link, MBBaseGroup& policy, size_t k, const Request& request, unsigned timeoutMs,
                 const char* what)
{
    Poco::FastMutex::ScopedLock lock(link.mutex());
    if (!link.isConnect())
        link.connect();
    link.setSlaveID(kUnit);
    link.setTimeout(timeoutMs);
    // Own values are never zero, so a register that a successful read left unfilled fails the
    // check too.
    uint16_t words[MODBUS_MAX_READ_REGISTERS] = {};
    const int rc = send(link.context(), k, request, words);
    // errno has to be taken before another call can change it.
    if (rc < 0)
        policy.isError(errno);
    else if (request.function == 3 || request.function == 4)
        checkOwn(k, request, words, what);
}

DeviceThread::DeviceThread(const std::function<void(int stopFd)>& serve)
{
    if (::pipe2(stop_, O_CLOEXEC) != 0)
        std::abort();  // the machine, not the input
    thread_ = std::thread(serve, stop_[0]);
}

DeviceThread::~DeviceThread()
{
    const char stop = 1;
    if (::write(stop_[1], &stop, 1) != 1)
        std::abort();
    // serve() has to return once stopFd is readable, or this blocks forever. The pipe is closed
    // only afterwards, when the thread no longer uses it.
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
}

}  // namespace fuzz::modbus
