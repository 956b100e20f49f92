// Modbus TCP answers through the real TCP context, its connection and the
// error policy: up to eight requests per input on a loopback connection,
// each answered by a device thread with what the input plans for it (its
// own answer, doubled or not at all, the answer of the request before,
// frames of other transactions, junk, wrong length fields, exceptions,
// another unit), so every stale or foreign answer is followed by the next
// request. A request that succeeds must hold its own values.
#include "ModbusAnswers.h"

#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBGroup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace fuzz::modbus;

namespace {

constexpr unsigned kResponseTimeoutMs = 5;
constexpr size_t kPrefixBytes = 6;  // MBAP header before the unit id

std::string frame(uint16_t transaction, const std::string& adu, int length = -1)
{
    const int field = length < 0 ? static_cast<int>(adu.size()) : length;
    std::string bytes{static_cast<char>(transaction >> 8), static_cast<char>(transaction & 0xFF), 0, 0,
                      static_cast<char>(field >> 8 & 0xFF), static_cast<char>(field & 0xFF)};
    return bytes + adu;
}

// The device: answers each request of the plan on the latest connection.
class Device {
public:
    explicit Device(const std::vector<Request>& plan) : plan_(plan)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();  // the machine, not the input
        port_ = ntohs(a.sin_port);
        thread_ = std::make_unique<DeviceThread>([this](int stop) { serve(stop); });
    }
    ~Device()
    {
        thread_.reset();
        for (int fd : {listener_, connection_})
            if (fd >= 0)
                ::close(fd);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int port() const { return port_; }

private:
    void serve(int stop)
    {
        std::string input;
        while (true) {
            pollfd p[3] = {{stop, POLLIN, 0}, {listener_, POLLIN, 0}, {connection_, POLLIN, 0}};
            if (::poll(p, connection_ >= 0 ? 3 : 2, -1) < 0 || (p[0].revents & POLLIN))
                return;
            if (p[1].revents & POLLIN) {
                const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    hangUp();
                    connection_ = accepted;
                    input.clear();
                    last_ = kStreamStart;
                }
                continue;
            }
            char buffer[512];
            const ssize_t n = connection_ >= 0 ? ::recv(connection_, buffer, sizeof buffer, 0) : 0;
            if (n <= 0) {
                hangUp();
                continue;
            }
            input.append(buffer, static_cast<size_t>(n));
            while (input.size() >= kPrefixBytes + 4) {
                const size_t size =
                    kPrefixBytes + (static_cast<uint8_t>(input[4]) << 8 | static_cast<uint8_t>(input[5]));
                if (input.size() < size)
                    break;
                answer(input.substr(0, size));
                input.erase(0, size);
            }
        }
    }

    void hangUp()
    {
        if (connection_ >= 0)
            ::close(connection_);
        connection_ = -1;
    }

    // The request's index is in its address's high byte.
    void answer(const std::string& request)
    {
        const size_t k = static_cast<uint8_t>(request[8]) & 0x7F;
        if (k >= plan_.size() || connection_ < 0)
            return;
        const uint16_t transaction =
            static_cast<uint16_t>(static_cast<uint8_t>(request[0]) << 8 | static_cast<uint8_t>(request[1]));
        const Request& r = plan_[k];
        std::string out;
        for (const std::vector<Sent>* sents : {&r.before, &r.after})
            for (const Sent& sent : *sents)
                out += bytesOf(sent, k, transaction, out.empty() ? last_ : out.back());
        if (!out.empty()) {
            last_ = out.back();
            size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = ::send(connection_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
        }
        if (r.hangUp)
            hangUp();
    }

    std::string bytesOf(const Sent& sent, size_t k, uint16_t transaction, char before)
    {
        const Request& r = plan_[k];
        const std::string own = frame(transaction, static_cast<char>(kUnit) + ownPdu(k, r));
        const int ownLength = static_cast<int>(own.size() - kPrefixBytes);
        const uint8_t parameter = sent.data.empty() ? 0 : static_cast<uint8_t>(sent.data[0]);
        std::string bytes;
        switch (sent.piece) {
        case Piece::Own:
            previous_ = own;
            return own;
        case Piece::Previous:
            return previous_;
        case Piece::Foreign: {
            std::string data = sent.data;
            clearTransactionIds(data, static_cast<char>(kUnit));
            return frame(static_cast<uint16_t>(0x8000 | transaction), static_cast<char>(kUnit) + data);
        }
        case Piece::Junk:
            bytes = sent.data;
            clearTransactionIds(bytes, before);
            return bytes;
        case Piece::LengthFFFF:
            return frame(transaction, own.substr(kPrefixBytes), 0xFFFF);
        case Piece::LengthLong: {
            const std::string extra(1 + parameter % 4, '\xA5');
            return frame(transaction, own.substr(kPrefixBytes) + extra);
        }
        case Piece::LengthShort:
            return frame(transaction, own.substr(kPrefixBytes), ownLength - 1 - parameter % 2);
        case Piece::Exception:
            return frame(transaction, std::string{static_cast<char>(kUnit), static_cast<char>(r.function | 0x80),
                                                  static_cast<char>(parameter)});
        case Piece::OtherUnit:
            return frame(transaction, '\x02' + ownPdu(k, r));
        default:  // BadHeader
            bytes = own;
            bytes[2] = 1;
            bytes[3] = static_cast<char>(parameter);
            return bytes;
        }
    }

    const std::vector<Request>& plan_;
    int listener_ = -1;
    int port_ = 0;
    int connection_ = -1;
    std::string previous_;
    // The byte sent last on the connection; at its start no byte comes
    // before the first.
    static constexpr char kStreamStart = 0x7F;
    char last_ = kStreamStart;
    std::unique_ptr<DeviceThread> thread_;  // started once the listener is there
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<Request> plan = readPlan(data, size);
    Device device(plan);
    auto link = std::make_shared<MBTCPConnecter>("127.0.0.1", device.port());
    MBBaseGroup policy(link, kUnit, kResponseTimeoutMs);
    for (size_t k = 0; k < plan.size(); ++k)
        sendRequest(*link, policy, k, plan[k], kResponseTimeoutMs, "Modbus TCP");
    return 0;
}
