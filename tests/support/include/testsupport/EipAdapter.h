// A strict EtherNet/IP adapter (target) for tests: one remote I/O module
// with a 2-byte input assembly (instance 101), a 2-byte output assembly
// (instance 102) and configuration instance 100, reached through the
// encapsulation session on TCP (RegisterSession, UnRegisterSession,
// SendRRData carrying Forward_Open, Forward_Close and attribute services)
// and one exclusive-owner class-1 connection on UDP.
//
// It checks every field of what it receives and refuses as a module does:
// encapsulation status codes for bad headers, sessions and item lists (and
// silence for requests with a non-zero status or options field), CIP general
// status codes for bad paths and sizes, and general status 1 with the
// Connection Manager's extended status for a Forward_Open it cannot honour
// (wrong key, path, parameters, sizes, RPI or transport, a duplicate, or a
// second owner while a connection is open) or a Forward_Close naming no open
// connection. An open connection produces the input data once per
// negotiated T->O RPI, is closed when no O->T data arrive for the O->T RPI
// times the negotiated timeout multiplier, and applies only O->T data that
// are well formed, newer than the last, marked run and carry a new CIP
// sequence count; the others are counted by the kind of their fault.
//
// It listens on `ip` (by default 127.0.0.2, so that its UDP socket and the
// originator's, bound to the same port on every address, stay apart on
// loopback) at a free TCP port, and exchanges class-1 data on `udpPort`:
// it receives there and sends from there to the originator's address at
// the same port, as the protocol's fixed port 2222 works on a network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace testsupport {

class EipAdapter {
public:
    using Bytes = std::vector<uint8_t>;

    // The module's identity, as its electronic key is checked against it
    // (a key field of 0 matches anything).
    static constexpr uint16_t kVendorId = 0x0123;
    static constexpr uint16_t kDeviceType = 0x000C;
    static constexpr uint16_t kProductCode = 0x0042;
    static constexpr uint8_t kMajorRevision = 1;
    // The assemblies and their data sizes.
    static constexpr uint8_t kConfigurationInstance = 100;
    static constexpr uint8_t kInputInstance = 101;
    static constexpr uint8_t kOutputInstance = 102;
    static constexpr uint16_t kInputSize = 2;
    static constexpr uint16_t kOutputSize = 2;
    // The RPIs it accepts, in microseconds.
    static constexpr uint32_t kFastestRpi = 2000;
    static constexpr uint32_t kSlowestRpi = 10000000;

    enum class ReplyMode {
        Normal,   // answer as a module does
        Silent,   // read requests, answer nothing
        Scripted, // answer every request with scriptedReply(), its sender
                  // context (bytes 12-19, when it is that long) the request's
    };

    // Why an O->T datagram was not applied.
    enum class Drop {
        Malformed,  // items, connection ID or size not those of the connection
        Stale,      // encapsulation sequence number not newer than the last
        Repeated,   // CIP sequence count unchanged
        Idle,       // run/idle header says idle
        WrongPort,  // arrived at a port the adapter does not consume on
    };

    explicit EipAdapter(int udpPort, std::string ip = "127.0.0.2");
    ~EipAdapter();
    EipAdapter(const EipAdapter&) = delete;
    EipAdapter& operator=(const EipAdapter&) = delete;

    const std::string& ip() const { return ip_; }
    int tcpPort() const { return tcpPort_; }
    int udpPort() const { return udpPort_; }

    // Behaviour.
    void setReplyMode(ReplyMode mode, Bytes scripted = {});
    // Every Forward_Open answered with this general status and additional
    // words (0: judged as usual).
    void refuseForwardOpen(uint8_t general, std::vector<uint16_t> additional = {});
    void refuseForwardClose(uint8_t general);
    // The next Forward_Open (and whatever follows it on its connection) is
    // taken up `delay` after it arrived.
    void delayNextForwardOpen(std::chrono::milliseconds delay);
    // Application reply data appended to successful Forward_Open replies
    // (an even number of bytes, at most 510).
    void setApplicationReply(Bytes data);
    // Replies leave in two TCP segments 100 ms apart.
    void splitReplies(bool split);
    // Takes O->T data on `port` of its address instead of udpPort.
    void consumeOn(int port);
    // Adds a socket address item of `type` (0x8000 O->T, 0x8001 T->O)
    // naming `port` and the adapter's address to Forward_Open replies.
    void announceSocketItem(uint16_t type, int port);
    // Whether the open connection produces input data.
    void setProducing(bool producing);
    // The first bytes of the input assembly (at most kInputSize).
    void setInput(const Bytes& data);
    // The value of one attribute for explicit messages (attribute 0: what
    // Get_Attributes_All of the instance answers). Set_Attribute_Single
    // stores here; an attribute without a value is answered with status
    // 0x14 (attribute not supported).
    void setAttribute(int classId, int instance, int attribute, const Bytes& value);
    Bytes attribute(int classId, int instance, int attribute) const;
    // Sends one datagram as it is to the originator at udpPort.
    void sendRaw(const Bytes& datagram);

    // What happened.
    int registrations() const { return registrations_; }
    int unregistrations() const { return unregistrations_; }
    int forwardOpens() const { return forwardOpens_; }
    int forwardCloses() const { return forwardCloses_; }
    bool connectionOpen() const { return open_; }
    // Connections closed because their O->T data stopped.
    int connectionTimeouts() const { return timeouts_; }
    // The last Forward_Open / Forward_Close request (whole TCP message).
    Bytes lastForwardOpen() const;
    Bytes lastForwardClose() const;
    // Explicit (attribute) requests received, and the last one.
    int explicitRequests() const { return explicitRequests_; }
    Bytes lastExplicitRequest() const;
    uint32_t outputConnectionId() const { return otId_; }
    uint32_t inputConnectionId() const { return toId_; }
    // T->O datagrams sent on connections so far.
    int inputCount() const { return inputCount_; }
    // O->T datagrams applied, and the last ones.
    int outputCount() const { return outputCount_; }
    std::vector<Bytes> outputDatagrams() const;
    int dropped(Drop kind) const;

private:
    struct Client;
    using Clock = std::chrono::steady_clock;

    void serveTcp();
    // Takes the complete requests of `client` that are due; false when the
    // client's connection is to be closed.
    bool serveRequests(Client& client);
    void sendReply(int fd, const Bytes& reply);
    void produce();
    void receiveUdp();
    void consume(const Bytes& datagram, bool rightPort);
    Bytes answer(Client& client, const Bytes& request);
    Bytes sendRRData(const Bytes& request);
    Bytes forwardOpen(const Bytes& request, std::size_t at);
    Bytes forwardClose(const Bytes& request, std::size_t at);
    Bytes attributeService(const Bytes& request);
    Bytes inputDatagram();

    std::string ip_;
    int tcpPort_ = 0;
    int udpPort_;
    int listener_ = -1;
    int udp_ = -1;
    std::atomic<int> consumer_{-1};  // the socket of consumeOn, -1 without
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    ReplyMode mode_ = ReplyMode::Normal;
    Bytes scripted_;
    uint8_t openStatus_ = 0;
    std::vector<uint16_t> openAdditional_;
    uint8_t closeStatus_ = 0;
    std::chrono::milliseconds openDelay_{0};
    Bytes applicationReply_;
    bool split_ = false;
    std::vector<std::pair<uint16_t, int>> socketItems_;
    Bytes input_ = Bytes(kInputSize, 0);
    Bytes lastOpen_;
    Bytes lastClose_;
    Bytes lastExplicit_;
    std::map<std::tuple<int, int, int>, Bytes> attributes_;
    std::vector<Bytes> outputs_;
    std::map<Drop, int> drops_;
    uint32_t nextSession_ = 0x11223344;
    // The open connection (guarded by mutex_; open_ mirrors whether it is).
    struct Triad {
        uint16_t serial = 0;
        uint16_t vendor = 0;
        uint32_t originatorSerial = 0;
        bool operator==(const Triad& o) const
        {
            return serial == o.serial && vendor == o.vendor && originatorSerial == o.originatorSerial;
        }
    } triad_;
    std::chrono::microseconds inputRpi_{0};
    std::chrono::microseconds outputTimeout_{0};
    Clock::time_point lastConsumed_;
    uint32_t lastEncapsulationSequence_ = 0;
    bool consumedAny_ = false;
    uint16_t lastCipSequence_ = 0;
    uint32_t producedEncapsulation_ = 0;
    uint16_t producedCip_ = 0;
    uint32_t nextConnectionId_ = 0x40000000;

    std::atomic<bool> producing_{true};
    std::atomic<bool> open_{false};
    std::atomic<uint32_t> otId_{0};
    std::atomic<uint32_t> toId_{0};
    std::atomic<uint32_t> originator_{0};  // IPv4 of the originator, network order
    std::atomic<int> registrations_{0};
    std::atomic<int> unregistrations_{0};
    std::atomic<int> forwardOpens_{0};
    std::atomic<int> forwardCloses_{0};
    std::atomic<int> timeouts_{0};
    std::atomic<int> inputCount_{0};
    std::atomic<int> outputCount_{0};
    std::atomic<int> explicitRequests_{0};

    std::thread tcpThread_;
    std::thread producer_;
    std::thread receiver_;
};

}  // namespace testsupport
