// Brokers that cannot be reached, for tests of stopping while connecting:
// a TCP listener on a free loopback port that never accepts. With
// `dropSyns` its accept queue is filled first, so the kernel drops every
// further SYN (as a firewall would) and a connect hangs in SYN_SENT;
// otherwise the kernel completes the handshake and the peer then never
// answers a byte (as a TLS listener that never answers the handshake).
#pragma once

#include "testsupport/Support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

class SilentListener {
public:
    explicit SilentListener(bool dropSyns)
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        port_ = freeLoopbackPort();
        sockaddr_in address = loopback(port_);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, dropSyns ? 0 : 16) != 0)
            throw std::runtime_error("SilentListener: cannot listen");
        // A backlog of 0 holds one finished handshake; filling it with a
        // second one too leaves no room, whatever the kernel's rounding.
        for (int i = 0; dropSyns && i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        if (dropSyns)
            ::usleep(200 * 1000);  // the handshakes above complete in the kernel
    }
    ~SilentListener()
    {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listenFd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace testsupport
