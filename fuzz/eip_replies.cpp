// EtherNet/IP replies over the encapsulation session: the originator
// client talks TCP to a loopback responder that answers each request with
// the next length-prefixed chunk of the input (and hangs up when they run
// out). Operation bytes in front of each chunk pick what the client asks:
// session registration, Forward_Open, Forward_Close, the attribute services
// and the object library's readers, as a driver task and a PC tool use
// them. A ListIdentity item is parsed from the first chunk as well.
#include "FuzzSupport.h"

#include "eip/NippaClient.h"

#include <netinet/in.h>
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

// One listening socket on a free loopback port, served by one thread for
// one input: every request read gets the next reply; no reply left closes.
class Responder {
public:
    explicit Responder(std::deque<std::string> replies) : replies_(std::move(replies))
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
            char request[2048];
            for (ssize_t got; (got = ::recv(client, request, sizeof request, 0)) > 0 && !replies_.empty();) {
                std::string reply = replies_.front();
                replies_.pop_front();
                // The client takes only a reply naming its request's command,
                // its session and its sender context (and waits for one until
                // its deadline): copy them (a registration's session comes
                // from the reply), so the parsing behind that check is
                // reached.
                if (reply.size() >= kHeader && got >= static_cast<ssize_t>(kHeader)) {
                    reply.replace(0, 2, request, 2).replace(12, 8, request + 12, 8);
                    if (uint8_t(request[0]) != kRegisterSession)
                        reply.replace(4, 4, request + 4, 4);
                }
                if (reply.empty() || ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                    break;
                // A reply shorter than its header says would keep the client
                // waiting for the rest until its deadline: end it at once.
                if (reply.size() < kHeader || reply.size() < kHeader + (uint8_t(reply[2]) | uint8_t(reply[3]) << 8))
                    break;
            }
            ::close(client);
        }
    }

    std::deque<std::string> replies_;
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
    std::deque<std::string> replies;
    while (!input.empty() && operations.size() < 8) {
        operations.push_back(input.byte());
        replies.push_back(input.next());
    }
    if (!replies.empty()) {
        std::vector<unsigned char> reply(replies.front().begin(), replies.front().end());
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
