// A small EtherNet/IP adapter (target) for tests: the encapsulation
// session on TCP (RegisterSession, UnRegisterSession, SendRRData carrying
// Forward_Open and Forward_Close, with scriptable refusals and broken
// replies) and one point-to-point class-1 connection on UDP that produces
// the input image every period and records the output images it receives.
//
// It listens on `ip` (by default 127.0.0.2, so that its UDP socket and the
// originator's, bound to the same port on every address, stay apart on
// loopback) at a free TCP port, and exchanges class-1 data on `udpPort`:
// it receives there and sends from there to the originator's address at
// the same port, as the protocol's fixed port 2222 works on a network.
#pragma once

#include <atomic>
#include <map>
#include <tuple>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class EipAdapter {
public:
    using Bytes = std::vector<uint8_t>;

    enum class ReplyMode {
        Normal,   // answer as a module does
        Silent,   // read requests, answer nothing
        Scripted, // answer every request with scriptedReply()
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
    // Forward_Open answered with this general status and additional words
    // (0: accepted).
    void refuseForwardOpen(uint8_t general, std::vector<uint16_t> additional = {});
    void refuseForwardClose(uint8_t general);
    // Appends a socket address item naming `port` to Forward_Open replies.
    void announceUdpPort(uint16_t port);
    // Whether the open connection produces input data.
    void setProducing(bool producing);
    void setInput(const Bytes& data);
    // The value of one attribute for explicit messages (attribute 0: what
    // Get_Attributes_All of the instance answers). Set_Attribute_Single
    // stores here; an attribute without a value is answered with status
    // 0x14 (attribute not supported).
    void setAttribute(int classId, int instance, int attribute, const Bytes& value);
    Bytes attribute(int classId, int instance, int attribute) const;
    // Sends one datagram as it is to the originator (open connection only).
    void sendRaw(const Bytes& datagram);

    // What happened.
    int registrations() const { return registrations_; }
    int unregistrations() const { return unregistrations_; }
    int forwardOpens() const { return forwardOpens_; }
    int forwardCloses() const { return forwardCloses_; }
    bool connectionOpen() const { return open_; }
    // The last Forward_Open / Forward_Close request (whole TCP message).
    Bytes lastForwardOpen() const;
    Bytes lastForwardClose() const;
    // Explicit (attribute) requests received, and the last one.
    int explicitRequests() const { return explicitRequests_; }
    Bytes lastExplicitRequest() const;
    uint32_t outputConnectionId() const { return otId_; }
    uint32_t inputConnectionId() const { return toId_; }
    // O->T datagrams received on the open connection, and the last ones.
    int outputCount() const { return outputCount_; }
    std::vector<Bytes> outputDatagrams() const;

private:
    void serveTcp();
    void produce();
    void receiveUdp();
    Bytes answer(const Bytes& request);
    Bytes forwardOpenReply(const Bytes& request, uint32_t session);
    Bytes forwardCloseReply(const Bytes& request, uint32_t session);
    Bytes inputDatagram();
    Bytes attributeReply(const Bytes& request, uint32_t session);

    std::string ip_;
    int tcpPort_ = 0;
    int udpPort_;
    int listener_ = -1;
    int udp_ = -1;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    ReplyMode mode_ = ReplyMode::Normal;
    Bytes scripted_;
    uint8_t openStatus_ = 0;
    std::vector<uint16_t> openAdditional_;
    uint8_t closeStatus_ = 0;
    uint16_t announcedPort_ = 0;
    Bytes input_;
    Bytes lastOpen_;
    Bytes lastClose_;
    Bytes lastExplicit_;
    std::map<std::tuple<int, int, int>, Bytes> attributes_;
    std::vector<Bytes> outputs_;
    uint32_t nextSession_ = 0x11223344;
    uint32_t sequence_ = 0;

    std::atomic<bool> producing_{true};
    std::atomic<bool> open_{false};
    std::atomic<uint32_t> otId_{0};
    std::atomic<uint32_t> toId_{0};
    std::atomic<uint32_t> originator_{0};  // IPv4 of the originator, network order
    std::atomic<int> registrations_{0};
    std::atomic<int> unregistrations_{0};
    std::atomic<int> forwardOpens_{0};
    std::atomic<int> forwardCloses_{0};
    std::atomic<int> outputCount_{0};
    std::atomic<int> explicitRequests_{0};

    std::thread tcpThread_;
    std::thread producer_;
    std::thread receiver_;
};

}  // namespace testsupport
