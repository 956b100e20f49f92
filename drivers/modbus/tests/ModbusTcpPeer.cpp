/*
 * Plays a Modbus TCP slave on loopback whose answers a test can delay, replace, drop or end with a
 * close. One thread waits on a stop pipe, the listening socket and at most one connection, cuts
 * the input into frames and works out the correct answer to each. A script, if given, turns that
 * answer into timed sends, which wait in a queue sorted by due time. The mutex guards the
 * registers, shared with the test; connection, input and queue belong to the thread alone.
 */
#include "ModbusTcpPeer.h"

#include "testsupport/Support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace mbtest {

namespace {

using Clock = std::chrono::steady_clock;

// Transaction, protocol and length take two bytes each and the unit one, so the function code is
// at index 7.
constexpr size_t kHeader = 7;
constexpr int kRegisters = 100;
constexpr uint8_t kUnit = 1;

// High byte first. The casts matter where char is signed: 0xFF would otherwise become -1 and spoil
// the result.
int word(const std::string& bytes, size_t at)
{
    return static_cast<uint8_t>(bytes.at(at)) << 8 | static_cast<uint8_t>(bytes.at(at + 1));
}

// send() may take only a part, hence the loop. MSG_NOSIGNAL keeps a closed peer from ending the
// process with SIGPIPE; on failure the rest is dropped.
void sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

struct ModbusTcpPeer::Due {
    Clock::time_point at;
    std::string bytes;
    bool close = false;
};

ModbusTcpPeer::ModbusTcpPeer(Script script, int port) : script_(std::move(script)), registers_(kRegisters, 0)
{
    listenFd_ = testsupport::listenOnLoopback(port, port_);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Started last, because serve() uses the socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

ModbusTcpPeer::~ModbusTcpPeer()
{
    char stop = 1;
    if (::write(stopPipe_[1], &stop, 1) != 1) {
        // the pipe is empty and ours: cannot fail
    }
    // The byte in the pipe wakes a poll that may be waiting without limit. The descriptors are
    // closed only after the join, when the thread no longer uses them.
    thread_.join();
    for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]})
        ::close(fd);
}

void ModbusTcpPeer::set(int address, uint16_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws for an address outside the table, also for a negative one, which the cast turns
    // into a huge index.
    registers_.at(static_cast<size_t>(address)) = value;
}

uint16_t ModbusTcpPeer::get(int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.at(static_cast<size_t>(address));
}

// A negative length means the true size of `adu`; any other value is written as it is, so a frame
// can announce more or fewer bytes than it carries.
std::string ModbusTcpPeer::frame(uint16_t transaction, const std::vector<uint8_t>& adu, int length)
{
    const int field = length < 0 ? static_cast<int>(adu.size()) : length;
    std::string bytes{static_cast<char>(transaction >> 8), static_cast<char>(transaction & 0xFF), 0, 0,
                      static_cast<char>(field >> 8), static_cast<char>(field & 0xFF)};
    bytes.append(adu.begin(), adu.end());
    return bytes;
}

// Needs at least 8 bytes, which answerRequests() ensures. A write changes the registers here, even
// if the script then withholds the answer.
std::string ModbusTcpPeer::correctAnswer(const std::string& request, Request& parsed)
{
    parsed.transaction = static_cast<uint16_t>(word(request, 0));
    parsed.function = static_cast<uint8_t>(request.at(7));
    parsed.address = request.size() >= kHeader + 3 ? word(request, 8) : -1;
    // The count of a read or write of many, the value of a write of one.
    const int count = request.size() >= kHeader + 5 ? word(request, 10) : 0;
    std::vector<uint8_t> adu{kUnit, parsed.function};
    auto exception = [&](uint8_t code) {
        adu = {kUnit, static_cast<uint8_t>(parsed.function | 0x80), code};
        return frame(parsed.transaction, adu);
    };
    // For function 6 `count` holds the value to write, so it must not enter the range check.
    // Address 99 with one register just fits the 100; 98 with three does not.
    const int span = parsed.function == 6 ? 1 : count;
    const bool inTable = parsed.address >= 0 && parsed.address + std::max(span, 1) <= kRegisters;
    std::lock_guard<std::mutex> lock(mutex_);
    switch (parsed.function) {
    case 3:
        if (!inTable || count < 1)
            return exception(2);
        // Fits in one byte, since the range check limits the count to 100 registers, or 200 bytes.
        adu.push_back(static_cast<uint8_t>(2 * count));
        for (int i = 0; i < count; ++i) {
            const uint16_t value = registers_[static_cast<size_t>(parsed.address + i)];
            adu.push_back(static_cast<uint8_t>(value >> 8));
            adu.push_back(static_cast<uint8_t>(value & 0xFF));
        }
        return frame(parsed.transaction, adu);
    case 6:
        if (!inTable)
            return exception(2);
        registers_[static_cast<size_t>(parsed.address)] = static_cast<uint16_t>(count);
        return frame(parsed.transaction, std::vector<uint8_t>(request.begin() + 6, request.end()));
    case 16:
        // Function, address, count and byte count take six bytes after the header, so a write of
        // two registers needs 7 + 6 + 4 = 17.
        if (!inTable || count < 1 || request.size() < kHeader + 6 + 2 * static_cast<size_t>(count))
            return exception(2);
        for (int i = 0; i < count; ++i)
            registers_[static_cast<size_t>(parsed.address + i)] =
                static_cast<uint16_t>(word(request, kHeader + 6 + 2 * static_cast<size_t>(i)));
        return frame(parsed.transaction, std::vector<uint8_t>(request.begin() + 6, request.begin() + 12));
    default:
        return exception(1);
    }
}

// Handles every whole frame in the input and leaves an incomplete one for the next receive. The
// length field counts from the unit on, so a value of 6 means 12 bytes in all.
void ModbusTcpPeer::answerRequests(std::string& input, std::vector<Due>& due)
{
    while (input.size() >= kHeader) {
        const size_t size = 6 + static_cast<size_t>(word(input, 4));
        if (input.size() < size)
            return;
        const std::string request = input.substr(0, size);
        input.erase(0, size);
        // No room for a function code: the frame is skipped and not counted.
        if (size < kHeader + 1)
            continue;
        Request parsed;
        parsed.number = ++requests_;
        const std::string answer = correctAnswer(request, parsed);
        const std::vector<Send> sends = script_ ? script_(parsed, answer) : std::vector<Send>{{answer, 0}};
        const Clock::time_point now = Clock::now();
        for (const Send& send : sends)
            due.push_back({now + std::chrono::milliseconds(send.delayMs), send.bytes, send.close});
        // Stable, so sends due at the same time keep the script's order.
        std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    }
}

void ModbusTcpPeer::serve()
{
    int connection = -1;
    std::string input;
    std::vector<Due> due;
    while (true) {
        int timeout = -1;
        // Rounded up, as a wait rounded down to 0 would spin through the last part of a
        // millisecond. An overdue send gives 0; with none queued the wait has no limit.
        if (!due.empty())
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(due.front().at - Clock::now()).count()));
        pollfd p[3] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {connection, POLLIN, 0}};
        if (::poll(p, connection >= 0 ? 3 : 2, timeout) < 0)
            break;
        if (p[0].revents & POLLIN)
            break;
        if (p[1].revents & POLLIN) {
            const int accepted = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                if (connection >= 0)
                    ::close(connection);
                connection = accepted;
                ++connections_;
                input.clear();
                due.clear();
            }
            // Polls again, because the result for the third entry may belong to the connection
            // just replaced.
            continue;
        }
        if (connection >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[512];
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(connection);
                connection = -1;
                due.clear();
                continue;
            }
            input.append(buffer, static_cast<size_t>(n));
            answerRequests(input, due);
        }
        // A send that closes the connection also empties the queue, which ends this loop.
        while (!due.empty() && due.front().at <= Clock::now()) {
            const Due send = due.front();
            due.erase(due.begin());
            if (connection < 0)
                continue;
            sendAll(connection, send.bytes);
            if (send.close) {
                ::close(connection);
                connection = -1;
                input.clear();
                due.clear();
            }
        }
    }
    if (connection >= 0)
        ::close(connection);
}

}  // namespace mbtest
