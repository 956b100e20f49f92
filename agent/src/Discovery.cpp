/*
 * Answers UDP requests in an endless loop on one blocking socket. The control data of a datagram
 * names its arrival interface, which gives both the MAC address in the reply and the device it
 * leaves by. Model name and versions are fixed when the loop starts; host name and MAC address are
 * read for each request.
 */
#include "Discovery.h"

#include "DeviceIdentity.h"
#include "Failure.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agent {

namespace {

constexpr size_t kDatagramSize = 512;

// perror() reads errno, so no other call may come between the failure and this one.
[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    endWithFailure();
}

void setOption(int fd, int level, int name, const char* what)
{
    const int on = 1;
    if (::setsockopt(fd, level, name, &on, sizeof on) != 0)
        fail(what);
}

// Binds the socket to one device for a send; an empty name removes the binding.
void bindToDevice(int fd, const std::string& interfaceName)
{
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
            static_cast<socklen_t>(interfaceName.size())) != 0)
        fail("setsockopt SO_BINDTODEVICE failed");
}

// Works only with IP_PKTINFO set on the socket. Empty when the index is zero or has no name.
std::string arrivalInterface(msghdr& message)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != IPPROTO_IP || control->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info{};
        // Copied out, as the control data need not be aligned for the structure.
        std::memcpy(&info, CMSG_DATA(control), sizeof info);
        char name[IF_NAMESIZE] = {};
        if (info.ipi_ifindex != 0 && ::if_indextoname(static_cast<unsigned>(info.ipi_ifindex), name) != nullptr)
            return name;
        return {};
    }
    return {};
}

}  // namespace

// The size is tested first, so a shorter datagram is not read past its end.
bool isDiscoveryRequest(const char* data, size_t size)
{
    return size >= 2 && data[0] == 0x0A && data[1] == 0x60;
}

std::string discoveryDatagram(const std::string& text)
{
    // 600 characters are cut to 511; 40 are followed by 472 NULs. At least one NUL ends the text.
    std::string datagram = text.substr(0, kDatagramSize - 1);
    datagram.resize(kDatagramSize, '\0');
    return datagram;
}

void runDiscovery(const DiscoveryEndpoints& endpoints, const std::string& modelName, const std::string& versions)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        endWithFailure();
    setOption(fd, SOL_SOCKET, SO_BROADCAST, "setsockopt failed for SO_BROADCAST");
    setOption(fd, IPPROTO_IP, IP_PKTINFO, "setsockopt failed for IP_PKTINFO");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(endpoints.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        fail("bind failed");

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(endpoints.replyPort);
    // An address that cannot be parsed falls back to broadcast.
    if (::inet_pton(AF_INET, endpoints.replyAddress.c_str(), &destination.sin_addr) != 1)
        destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);

    for (;;) {
        char buffer[kDatagramSize] = {};
        char controlBuffer[100] = {};
        iovec part{buffer, sizeof buffer};
        // Set up anew each turn, because recvmsg() overwrites the control length.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = controlBuffer;
        message.msg_controllen = sizeof controlBuffer;
        const ssize_t received = ::recvmsg(fd, &message, 0);
        if (received < 0)
            fail("recvmsg failed");
        const std::string interfaceName = arrivalInterface(message);
        if (!isDiscoveryRequest(buffer, static_cast<size_t>(received)))
            continue;
        const std::string datagram = discoveryDatagram(
            modelName + "$" + readHostName() + "$" + readMacAddress(interfaceName) + "$" + versions);
        bindToDevice(fd, interfaceName);
        // The reply goes to the configured address and port, whoever asked.
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                sizeof destination) < 0)
            fail("sendto failed");
        // While bound, the socket would receive from that one device only.
        bindToDevice(fd, {});
    }
}

}  // namespace agent
