// EtherNet/IP replies over the encapsulation session: the originator
// client talks TCP to a loopback responder that answers each request with
// the next length-prefixed chunks of the input (and hangs up when they run
// out). In front of each chunk, an addressing byte says whether the reply
// belongs to the request (else it names another command, session or sender
// context, or is sent as given, and the next reply follows it at once), and
// an operation byte picks what the client asks: session registration,
// Forward_Open, Forward_Close, the attribute services and the object
// library's readers, as a driver task and a PC tool use them. A
// ListIdentity item is parsed from the first chunk as well.
#include "FuzzSupport.h"

#include "eip/NippaClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

using namespace Ostra::Net::Nippa;

namespace {

// The encapsulation header: command, length, session handle, status,
// sender context, options.
constexpr size_t kHeader = 24;
constexpr uint8_t kRegisterSession = 0x65;

// How a reply is addressed: to the request it answers, or not (the client
// must skip it and wait for its own).
enum class ReplyKind : uint8_t { Own, AsGiven, OtherCommand, OtherSession, OtherContext };
constexpr uint8_t kReplyKinds = 5;

struct Reply {
    ReplyKind kind = ReplyKind::Own;
    uint8_t at = 0;
    std::string bytes;
};

// One listening socket on a free loopback port, served by one thread for
// one input: every request read gets the next replies up to one of its
// own; no reply left closes.
class Responder {
public:
    explicit Responder(std::deque<Reply> replies) : replies_(std::move(replies))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~Responder()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    unsigned short port() const { return port_; }

private:
    void serve()
    {
        for (;;) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            // Replies sent back to back go out at once, not held for the
            // client's acknowledgement.
            const int noDelay = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            char request[2048];
            for (ssize_t got; (got = ::recv(client, request, sizeof request, 0)) > 0 && answer(client, request, got);) {
            }
            ::close(client);
        }
    }

    // Sends replies to one request until one that the client takes (a
    // foreign one is followed at once by the next); false when the
    // connection is to end.
    bool answer(int client, const char* request, ssize_t got)
    {
        while (!replies_.empty()) {
            Reply reply = std::move(replies_.front());
            replies_.pop_front();
            const bool belongs = reply.kind == ReplyKind::Own;
            if (reply.bytes.size() >= kHeader && got >= static_cast<ssize_t>(kHeader))
                address(reply, request);
            if (reply.bytes.empty() || ::send(client, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL) < 0)
                return false;
            // A reply shorter than its header says would keep the client
            // waiting for the rest until its deadline: end it at once.
            const std::string& bytes = reply.bytes;
            if (bytes.size() < kHeader || bytes.size() < kHeader + (uint8_t(bytes[2]) | uint8_t(bytes[3]) << 8))
                return false;
            if (belongs)
                return true;
        }
        return false;
    }

    // The client takes only a reply naming its request's command, its
    // session and its sender context (a registration's session comes from
    // the reply). An own reply copies all three from the request; a foreign
    // one copies them but gets one wrong, or keeps the input's bytes.
    static void address(Reply& reply, const char* request)
    {
        std::string& bytes = reply.bytes;
        if (reply.kind == ReplyKind::AsGiven)
            return;
        bytes.replace(0, 2, request, 2).replace(12, 8, request + 12, 8);
        if (uint8_t(request[0]) != kRegisterSession)
            bytes.replace(4, 4, request + 4, 4);
        switch (reply.kind) {
        case ReplyKind::OtherCommand:
            bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
            break;
        case ReplyKind::OtherSession:
            bytes[4] = static_cast<char>(bytes[4] ^ 0x80);
            break;
        case ReplyKind::OtherContext:
            bytes[12 + reply.at % 8] = static_cast<char>(bytes[12 + reply.at % 8] ^ 0x01);
            break;
        default:
            break;
        }
    }

    std::deque<Reply> replies_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

void readObjects(NippaClient& client, uint8_t which)
{
    switch (which % 8) {
    case 0:
        client.getIdentityObject()->getProductName();
        client.getIdentityObject()->getRevision();
        break;
    case 1:
        client.getIdentityObject()->getSupportedLanguageList();
        break;
    case 2:
        client.getMessageRouterObject()->getObjectList();
        break;
    case 3:
        client.getMessageRouterObject()->getActiveConnections();
        break;
    case 4:
        client.getAssemblyObject()->getInstance(101);
        break;
    case 5:
        client.getTcpIpInterfaceObject()->getPhysicalLinkObject();
        break;
    case 6:
        client.getTcpIpInterfaceObject()->getConfigurationCapability();
        break;
    default:
        client.getIdentityObject()->getSerialNumber();
        break;
    }
}

void operate(NippaClient& client, uint8_t operation)
{
    switch (operation % 9) {
    case 0:
        client.RegisterSession();
        break;
    case 1:
        client.ForwardOpen();
        break;
    case 2:
        client.ForwardClose();
        break;
    case 3:
        client.GetAttributeSingle(1, 1, operation >> 4);
        break;
    case 4:
        client.GetAttributeAll(operation >> 4, 1);
        break;
    case 5: {
        std::vector<unsigned char> value{operation, 0};
        client.SetAttributeSingle(4, 100, 3, value);
        break;
    }
    case 6:
        client.Detect_T_O_Length();
        client.Detect_O_T_Length();
        break;
    case 7:
        readObjects(client, operation >> 4);
        break;
    default:
        client.UnRegisterSession();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ChunkReader input(data, size);
    const uint8_t settings = input.byte();
    std::vector<uint8_t> operations;
    std::deque<Reply> replies;
    while (!input.empty() && replies.size() < 12) {
        // Each reply: its addressing (below 128 its request's own, else one
        // of the foreign kinds), the operation it ends, its bytes. Only a
        // reply of its own ends a request, so only those start one.
        const uint8_t addressing = input.byte();
        const uint8_t operation = input.byte();
        const ReplyKind kind =
            addressing < 128 ? ReplyKind::Own : static_cast<ReplyKind>(1 + addressing % (kReplyKinds - 1));
        if (kind == ReplyKind::Own && operations.size() < 8)
            operations.push_back(operation);
        replies.push_back(Reply{kind, addressing, input.next()});
    }
    if (!replies.empty()) {
        std::vector<unsigned char> reply(replies.front().bytes.begin(), replies.front().bytes.end());
        try {
            delete Encapsulation::CIPIdentityItem::getCIPIdentityItem(settings % 32, reply);
        } catch (const CIPException&) {
        }
    }

    Responder responder(replies);
    NippaClient client;
    client.setIPAddress("127.0.0.1");
    client.setTCPPort(responder.port());
    client.setOriginatorUDPPort(0);
    client.setT_O_ConnectionType(static_cast<ConnectionType>(settings & 3));
    client.setO_T_ConnectionType(static_cast<ConnectionType>(settings >> 2 & 3));
    client.setT_O_RealTimeFormat(static_cast<RealTimeFormat>(settings >> 4 & 3));
    client.setRequestedPacketRate_O_T(100000);
    client.ImplicitDataCallback = [](std::vector<unsigned char>) {};
    for (uint8_t operation : operations) {
        try {
            operate(client, operation);
        } catch (const std::exception&) {
            // What a driver task does with any failure: try again later.
        }
    }
    client.Stop();
    return 0;
}
