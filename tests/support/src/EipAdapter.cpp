#include "testsupport/EipAdapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using Bytes = EipAdapter::Bytes;

constexpr auto kPeriod = std::chrono::milliseconds(20);

void put(Bytes& bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t get(const Bytes& bytes, std::size_t at, int size)
{
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
    return value;
}

sockaddr_in address(const std::string& ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("bad address " + ip);
    return a;
}

int boundSocket(int type, const sockaddr_in& a)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("adapter bind: ") + std::strerror(errno));
    }
    return fd;
}

// An encapsulation message: header and what follows it.
Bytes encapsulation(uint16_t command, uint32_t session, const Bytes& body)
{
    Bytes message;
    put(message, command, 2);
    put(message, static_cast<uint32_t>(body.size()), 2);
    put(message, session, 4);
    message.resize(24, 0);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// A SendRRData reply carrying `cip` in its data item, and `extra` items.
Bytes rrReply(uint32_t session, const Bytes& cip, const Bytes& extra = {}, int extraItems = 0)
{
    Bytes body(6, 0);
    put(body, 2 + extraItems, 2);
    put(body, 0x0000, 2);
    put(body, 0, 2);
    put(body, 0x00B2, 2);
    put(body, static_cast<uint32_t>(cip.size()), 2);
    body.insert(body.end(), cip.begin(), cip.end());
    body.insert(body.end(), extra.begin(), extra.end());
    return encapsulation(0x006F, session, body);
}

}  // namespace

EipAdapter::EipAdapter(int udpPort, std::string ip) : ip_(std::move(ip)), udpPort_(udpPort)
{
    listener_ = boundSocket(SOCK_STREAM, address(ip_, 0));
    ::listen(listener_, 8);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
    tcpPort_ = ntohs(bound.sin_port);
    udp_ = boundSocket(SOCK_DGRAM, address(ip_, udpPort_));
    tcpThread_ = std::thread([this] { serveTcp(); });
    producer_ = std::thread([this] { produce(); });
    receiver_ = std::thread([this] { receiveUdp(); });
}

EipAdapter::~EipAdapter()
{
    stop_ = true;
    tcpThread_.join();
    producer_.join();
    receiver_.join();
    ::close(listener_);
    ::close(udp_);
}

void EipAdapter::setReplyMode(ReplyMode mode, Bytes scripted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    scripted_ = std::move(scripted);
}

void EipAdapter::refuseForwardOpen(uint8_t general, std::vector<uint16_t> additional)
{
    std::lock_guard<std::mutex> lock(mutex_);
    openStatus_ = general;
    openAdditional_ = std::move(additional);
}

void EipAdapter::refuseForwardClose(uint8_t general)
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeStatus_ = general;
}

void EipAdapter::announceUdpPort(uint16_t port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    announcedPort_ = port;
}

void EipAdapter::setProducing(bool producing)
{
    producing_ = producing;
}

void EipAdapter::setInput(const Bytes& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = data;
}

EipAdapter::Bytes EipAdapter::lastForwardOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastOpen_;
}

EipAdapter::Bytes EipAdapter::lastForwardClose() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastClose_;
}

void EipAdapter::setAttribute(int classId, int instance, int attribute, const Bytes& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    attributes_[{classId, instance, attribute}] = value;
}

EipAdapter::Bytes EipAdapter::attribute(int classId, int instance, int attribute) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attributes_.find({classId, instance, attribute});
    return it == attributes_.end() ? Bytes{} : it->second;
}

EipAdapter::Bytes EipAdapter::lastExplicitRequest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastExplicit_;
}

std::vector<EipAdapter::Bytes> EipAdapter::outputDatagrams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

void EipAdapter::sendRaw(const Bytes& datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udpPort_));
    to.sin_addr.s_addr = originator_;
    ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void EipAdapter::serveTcp()
{
    struct Client {
        int fd;
        Bytes pending;
    };
    std::vector<Client> clients;
    while (!stop_) {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            if (fd >= 0) {
                originator_ = peer.sin_addr.s_addr;
                clients.push_back({fd, {}});
            }
        }
        std::vector<int> closed;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Client& client = clients[i - 1];
            uint8_t buffer[2048];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed.push_back(client.fd);
                continue;
            }
            client.pending.insert(client.pending.end(), buffer, buffer + n);
            while (client.pending.size() >= 24 && client.pending.size() >= 24 + get(client.pending, 2, 2)) {
                const std::size_t size = 24 + get(client.pending, 2, 2);
                const Bytes request(client.pending.begin(), client.pending.begin() + static_cast<long>(size));
                client.pending.erase(client.pending.begin(), client.pending.begin() + static_cast<long>(size));
                const Bytes reply = answer(request);
                if (!reply.empty())
                    ::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (get(request, 0, 2) == 0x0066)
                    closed.push_back(client.fd);
            }
        }
        for (int fd : closed) {
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                if (it->fd == fd) {
                    ::close(fd);
                    clients.erase(it);
                    break;
                }
            }
        }
    }
    for (const Client& c : clients)
        ::close(c.fd);
}

EipAdapter::Bytes EipAdapter::answer(const Bytes& request)
{
    const uint16_t command = static_cast<uint16_t>(get(request, 0, 2));
    const uint32_t session = get(request, 4, 4);
    const uint8_t service = request.size() > 40 ? request[40] : 0;
    if (command == 0x0065)
        ++registrations_;
    else if (command == 0x0066)
        ++unregistrations_;
    else if (command == 0x006F && service == 0x54)
        ++forwardOpens_;
    else if (command == 0x006F && service == 0x4E)
        ++forwardCloses_;
    const bool attributeService = command == 0x006F && (service == 0x0E || service == 0x01 || service == 0x10);
    if (attributeService)
        ++explicitRequests_;

    std::lock_guard<std::mutex> lock(mutex_);
    if (service == 0x54 && command == 0x006F)
        lastOpen_ = request;
    if (service == 0x4E && command == 0x006F)
        lastClose_ = request;
    if (attributeService)
        lastExplicit_ = request;
    if (mode_ == ReplyMode::Silent)
        return {};
    if (mode_ == ReplyMode::Scripted)
        return scripted_;
    switch (command) {
    case 0x0065:
        return encapsulation(0x0065, nextSession_++, {0x01, 0x00, 0x00, 0x00});
    case 0x006F:
        if (service == 0x54)
            return forwardOpenReply(request, session);
        if (service == 0x4E)
            return forwardCloseReply(request, session);
        if (attributeService)
            return attributeReply(request, session);
        return rrReply(session, {static_cast<uint8_t>(service | 0x80), 0, 0x08, 0});
    default:
        return {};
    }
}

EipAdapter::Bytes EipAdapter::forwardOpenReply(const Bytes& request, uint32_t session)
{
    if (openStatus_ != 0) {
        Bytes cip{0xD4, 0, openStatus_, static_cast<uint8_t>(openAdditional_.size())};
        for (uint16_t word : openAdditional_)
            put(cip, word, 2);
        return rrReply(session, cip);
    }
    otId_ = 0x40000000u + static_cast<uint32_t>(forwardOpens_);
    toId_ = get(request, 52, 4);
    Bytes cip{0xD4, 0, 0, 0};
    put(cip, otId_, 4);
    put(cip, toId_, 4);
    put(cip, get(request, 56, 2), 2);
    put(cip, get(request, 58, 2), 2);
    put(cip, get(request, 60, 4), 4);
    put(cip, get(request, 68, 4), 4);
    put(cip, get(request, 74, 4), 4);
    cip.push_back(0);
    cip.push_back(0);
    Bytes extra;
    if (announcedPort_ != 0) {
        put(extra, 0x8001, 2);
        put(extra, 16, 2);
        extra.insert(extra.end(), {0x00, 0x02, static_cast<uint8_t>(announcedPort_ >> 8),
                                   static_cast<uint8_t>(announcedPort_ & 0xFF)});
        const sockaddr_in self = address(ip_, 0);
        const auto* octets = reinterpret_cast<const uint8_t*>(&self.sin_addr.s_addr);
        extra.insert(extra.end(), octets, octets + 4);
        extra.resize(extra.size() + 8, 0);
    }
    open_ = true;
    return rrReply(session, cip, extra, announcedPort_ != 0 ? 1 : 0);
}

EipAdapter::Bytes EipAdapter::forwardCloseReply(const Bytes& request, uint32_t session)
{
    if (closeStatus_ != 0)
        return rrReply(session, {0xCE, 0, closeStatus_, 0});
    open_ = false;
    Bytes cip{0xCE, 0, 0, 0};
    put(cip, get(request, 48, 2), 2);
    put(cip, get(request, 50, 2), 2);
    put(cip, get(request, 52, 4), 4);
    cip.push_back(0);
    cip.push_back(0);
    return rrReply(session, cip);
}

EipAdapter::Bytes EipAdapter::attributeReply(const Bytes& request, uint32_t session)
{
    Bytes cip{static_cast<uint8_t>(request[40] | 0x80), 0, 0x04, 0};  // path segment error
    if (request.size() < 42)
        return rrReply(session, cip);
    // Path segments: 8-bit (type, id) or 16-bit (type | 1, pad, id low, id high).
    int ids[3] = {0, 0, 0};
    std::size_t at = 42;
    const std::size_t end = 42 + 2 * static_cast<std::size_t>(request[41]);
    while (at + 1 < end && at + 1 < request.size()) {
        const uint8_t type = request[at];
        const int slot = (type & 0x1C) == 0x00 ? 0 : (type & 0x1C) == 0x04 ? 1 : 2;
        if (type & 1) {
            ids[slot] = static_cast<int>(get(request, at + 2, 2));
            at += 4;
        } else {
            ids[slot] = request[at + 1];
            at += 2;
        }
    }
    const uint8_t service = request[40];
    cip[2] = 0;
    const auto key = std::make_tuple(ids[0], ids[1], ids[2]);
    if (service == 0x10) {
        attributes_[key] = Bytes(request.begin() + static_cast<long>(std::min(end, request.size())), request.end());
        return rrReply(session, cip);
    }
    auto it = attributes_.find(key);
    if (it == attributes_.end()) {
        cip[2] = 0x14;
        return rrReply(session, cip);
    }
    cip.insert(cip.end(), it->second.begin(), it->second.end());
    return rrReply(session, cip);
}

EipAdapter::Bytes EipAdapter::inputDatagram()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++sequence_;
    Bytes datagram;
    put(datagram, 2, 2);
    put(datagram, 0x8002, 2);
    put(datagram, 8, 2);
    put(datagram, toId_, 4);
    put(datagram, sequence_, 4);
    put(datagram, 0x00B1, 2);
    put(datagram, static_cast<uint32_t>(input_.size() + 2), 2);
    put(datagram, sequence_ & 0xFFFF, 2);
    datagram.insert(datagram.end(), input_.begin(), input_.end());
    return datagram;
}

void EipAdapter::produce()
{
    while (!stop_) {
        std::this_thread::sleep_for(kPeriod);
        if (open_ && producing_ && originator_ != 0)
            sendRaw(inputDatagram());
    }
}

void EipAdapter::receiveUdp()
{
    while (!stop_) {
        pollfd fd{udp_, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        uint8_t buffer[2048];
        const ssize_t n = ::recv(udp_, buffer, sizeof buffer, 0);
        if (n < 20 || get(Bytes(buffer, buffer + n), 6, 4) != otId_ || !open_)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.emplace_back(buffer, buffer + n);
        if (outputs_.size() > 64)
            outputs_.erase(outputs_.begin());
        ++outputCount_;
    }
}

}  // namespace testsupport
