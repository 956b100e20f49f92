// Modbus RTU answers through the real RTU context, its connection and the
// error policy, on a pseudo terminal: up to four requests per input. Before
// each request the line may already hold what the input plans (the answer
// of the request before, junk), which the request must throw away; once
// the request is on the line a device thread sends the planned pieces (its
// own answer, doubled or not at all, cut short, with extra bytes, a wrong
// checksum, an exception, another slave's). Everything of a request is on
// the line before the next one starts, so a request that succeeds must
// hold its own values.
#include "ModbusAnswers.h"
#include "PseudoTerminal.h"

#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBGroup.h"

#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace fuzz::modbus;

namespace {

constexpr size_t kMaxSerialRequests = 4;
constexpr unsigned kResponseTimeoutMs = 5;
// How long the input side waits for the device to have sent its pieces.
constexpr auto kDeviceWait = std::chrono::milliseconds(500);

std::string rtu(const std::string& adu)
{
    uint16_t crc = 0xFFFF;
    for (char c : adu) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return adu + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// The bytes a request of `function` takes on the line, once its first
// seven are there (-1: not known yet).
long requestSize(const std::string& in)
{
    if (in.size() < 2)
        return -1;
    if (static_cast<uint8_t>(in[1]) != 16)
        return 8;
    return in.size() < 7 ? -1 : 9 + static_cast<uint8_t>(in[6]);
}

class Device {
public:
    Device(const std::vector<Request>& plan, int master) : plan_(plan), master_(master) {}

    // Before request k: what the line holds already.
    void putPending(size_t k)
    {
        std::string out;
        for (const Sent& sent : plan_[k].before)
            out += sent.piece == Piece::Previous ? previous_ : sent.data;
        writeAll(master_, out);
    }

    // After request k: waits until the device has sent its pieces (or gave
    // up on a request that never came).
    void awaitAnswered(size_t k)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        answered_.wait_for(lock, kDeviceWait, [&] { return answeredCount_ > k; });
    }

private:
    void serve(int stop)
    {
        std::string in;
        while (true) {
            pollfd p[2] = {{stop, POLLIN, 0}, {master_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[0].revents & POLLIN))
                return;
            char buffer[512];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            in.append(buffer, static_cast<size_t>(n));
            for (long size = requestSize(in); size > 0 && in.size() >= static_cast<size_t>(size);
                 size = requestSize(in)) {
                answer(in.substr(0, static_cast<size_t>(size)));
                in.erase(0, static_cast<size_t>(size));
            }
        }
    }

    // The request's index is in its address's high byte.
    void answer(const std::string& request)
    {
        const size_t k = static_cast<uint8_t>(request[2]) & 0x7F;
        if (k >= plan_.size())
            return;
        const Request& r = plan_[k];
        const std::string ownAdu = static_cast<char>(kUnit) + ownPdu(k, r);
        const std::string own = rtu(ownAdu);
        std::string out;
        for (const Sent& sent : r.after) {
            const uint8_t parameter = sent.data.empty() ? 0 : static_cast<uint8_t>(sent.data[0]);
            std::string bytes;
            switch (sent.piece) {
            case Piece::Own:
            case Piece::LengthLong:
                bytes = own;
                if (sent.piece == Piece::LengthLong)
                    bytes += std::string(1 + parameter % 4, '\xA5');
                break;
            case Piece::Junk:
                bytes = sent.data;
                break;
            case Piece::Foreign:
            case Piece::OtherUnit:
                bytes = rtu('\x02' + ownPdu(k, r));
                break;
            case Piece::Exception:
                bytes = rtu(std::string{static_cast<char>(kUnit), static_cast<char>(r.function | 0x80),
                                        static_cast<char>(parameter)});
                break;
            case Piece::LengthFFFF:
            case Piece::LengthShort:
                bytes = own.substr(0, own.size() - 1 - parameter % 3);
                break;
            default:  // Previous (not told apart on a serial line once sent after the request), BadHeader
                bytes = own;
                bytes.back() = static_cast<char>(bytes.back() ^ (1 + parameter % 255));
                break;
            }
            out += bytes;
        }
        previous_ = own;
        writeAll(master_, out);
        std::lock_guard<std::mutex> lock(mutex_);
        answeredCount_ = k + 1;
        answered_.notify_all();
    }

    const std::vector<Request>& plan_;
    const int master_;
    std::string previous_;  // the own answer of the last request answered
    std::mutex mutex_;
    std::condition_variable answered_;
    size_t answeredCount_ = 0;
    DeviceThread thread_{[this](int stop) { serve(stop); }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<Request> plan = readPlan(data, size);
    if (plan.size() > kMaxSerialRequests)
        plan.resize(kMaxSerialRequests);
    int master = -1;
    int slave = -1;  // kept open, so the line stays up while the link reopens it
    std::string name;
    if (!fuzz::openRawPseudoTerminal(master, slave, name))
        return 0;
    {
        Device device(plan, master);
        auto link = std::make_shared<MBRTUConnecter>(name.c_str(), 115200, 'N', 8, 1);
        MBBaseGroup policy(link, kUnit, kResponseTimeoutMs);
        for (size_t k = 0; k < plan.size(); ++k) {
            device.putPending(k);
            sendRequest(*link, policy, k, plan[k], kResponseTimeoutMs, "Modbus RTU");
            device.awaitAnswered(k);
        }
    }
    ::close(slave);
    ::close(master);
    return 0;
}
