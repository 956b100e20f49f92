/*
 * Plays the target side of EtherNet/IP for tests: it answers encapsulation and CIP requests over
 * TCP and exchanges cyclic class-1 data over UDP, with refusals, delays and scripted replies on
 * demand. Three threads share the state: serveTcp turns complete requests into replies through
 * serveRequests and answer, produce sends input datagrams, and receiveUdp takes output datagrams
 * and times the connection out. A successful Forward_Open records ids, rates and timeout and sets
 * open_, which puts the UDP side to work; a Forward_Close or a timeout clears it. answer holds
 * mutex_ during the whole dispatch, so the request handlers it calls touch shared state without
 * locking and must not lock it again.
 */
#include "testsupport/EipAdapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using Bytes = EipAdapter::Bytes;

// Encapsulation commands and status codes.
constexpr uint16_t kNop = 0x0000;
constexpr uint16_t kRegisterSession = 0x0065;
constexpr uint16_t kUnRegisterSession = 0x0066;
constexpr uint16_t kSendRRData = 0x006F;
constexpr uint32_t kInvalidCommand = 0x0001;
constexpr uint32_t kIncorrectData = 0x0003;
constexpr uint32_t kInvalidSession = 0x0064;
constexpr uint32_t kInvalidLength = 0x0065;
constexpr uint32_t kUnsupportedProtocol = 0x0069;
// Longest request the module takes.
constexpr std::size_t kLongestRequest = 600;

// CIP services and general status codes.
constexpr uint8_t kForwardOpen = 0x54;
constexpr uint8_t kForwardClose = 0x4E;
constexpr uint8_t kGetAttributesAll = 0x01;
constexpr uint8_t kGetAttributeSingle = 0x0E;
constexpr uint8_t kSetAttributeSingle = 0x10;
constexpr uint8_t kConnectionFailure = 0x01;
constexpr uint8_t kPathSegmentError = 0x04;
constexpr uint8_t kPathDestinationUnknown = 0x05;
constexpr uint8_t kServiceNotSupported = 0x08;
constexpr uint8_t kNotEnoughData = 0x13;
constexpr uint8_t kAttributeNotSupported = 0x14;
constexpr uint8_t kTooMuchData = 0x15;

// Connection Manager extended status codes.
constexpr uint16_t kDuplicateForwardOpen = 0x0100;
constexpr uint16_t kTransportNotSupported = 0x0103;
constexpr uint16_t kOwnershipConflict = 0x0106;
constexpr uint16_t kConnectionNotFound = 0x0107;
constexpr uint16_t kInvalidParameter = 0x0108;
constexpr uint16_t kInvalidSize = 0x0109;
constexpr uint16_t kRpiNotSupported = 0x0111;
constexpr uint16_t kVendorOrProductMismatch = 0x0114;
constexpr uint16_t kProductTypeMismatch = 0x0115;
constexpr uint16_t kRevisionMismatch = 0x0116;
constexpr uint16_t kInvalidApplicationPath = 0x0117;
constexpr uint16_t kInvalidConfigurationPath = 0x0118;
constexpr uint16_t kInvalidSegment = 0x0315;
constexpr uint16_t kForwardClosePathError = 0x0316;

// Class-1 items and formats.
constexpr uint16_t kSequencedAddressItem = 0x8002;
constexpr uint16_t kConnectedDataItem = 0x00B1;
constexpr uint8_t kCyclicClass1 = 0x01;
constexpr uint16_t kPointToPoint = 2;
constexpr uint16_t kOutputConnectionSize = EipAdapter::kOutputSize + 6;  // sequence count, run/idle header
constexpr uint16_t kInputConnectionSize = EipAdapter::kInputSize + 2;    // sequence count

// Appends the low `size` bytes of `value`, least significant first, as the protocol orders its
// integers: 0x006F in two bytes becomes 6F 00.
void put(Bytes& bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads a little-endian integer: bytes 34 12 give 0x1234. Positions past the end count as 0, so a
// field of a truncated request can be read without a length check, but a zero result does not
// prove that the field was there.
uint32_t get(const Bytes& bytes, std::size_t at, int size)
{
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
    return value;
}

// Port 0 leaves the choice of port to the kernel at bind time. Text that inet_pton does not accept
// as an IPv4 address throws.
sockaddr_in address(const std::string& ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("bad address " + ip);
    return a;
}

// The caller owns the returned descriptor; when the bind fails it is closed here before the throw.
int boundSocket(int type, const sockaddr_in& a)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Lets a port be bound again while TCP connections from an earlier test still linger on it.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("adapter bind: ") + std::strerror(errno));
    }
    return fd;
}

// A reply to `request`: its command, session handle and sender context,
// `status` and `body`.
Bytes encapsulation(const Bytes& request, uint32_t session, uint32_t status, const Bytes& body)
{
    // The 24-byte header is command, body length, session, status, the 8-byte sender context at
    // offset 12, and options. The context is copied with iterators, so `request` must hold at
    // least 20 bytes; serveRequests waits for 24.
    Bytes message;
    put(message, get(request, 0, 2), 2);
    put(message, static_cast<uint32_t>(body.size()), 2);
    put(message, session, 4);
    put(message, status, 4);
    message.insert(message.end(), request.begin() + 12, request.begin() + 20);
    put(message, 0, 4);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// Echoes the session handle the client sent, even one that is not registered, and carries no body.
Bytes refusal(const Bytes& request, uint32_t status)
{
    return encapsulation(request, get(request, 4, 4), status, {});
}

// A SendRRData reply carrying `cip` in its data item, then `extra` items.
Bytes rrReply(const Bytes& request, const Bytes& cip, const Bytes& extra = {}, int extraItems = 0)
{
    // Interface handle and timeout take six bytes, the item count two, the empty address item four
    // and the data item's header four. CIP data therefore starts at 24 + 16 = 40, in requests as
    // in replies, which is why request[40] is the service code throughout. A 4-byte `cip` gives a
    // 20-byte body and a 44-byte message.
    Bytes body(6, 0);
    put(body, 2 + extraItems, 2);
    put(body, 0x0000, 2);
    put(body, 0, 2);
    put(body, 0x00B2, 2);
    put(body, static_cast<uint32_t>(cip.size()), 2);
    body.insert(body.end(), cip.begin(), cip.end());
    body.insert(body.end(), extra.begin(), extra.end());
    return encapsulation(request, get(request, 4, 4), 0, body);
}

// A CIP reply with a general status and no data.
Bytes statusReply(const Bytes& request, uint8_t general)
{
    // A reply repeats the service with its top bit set, so 0x0E comes back as 0x8E. The last byte
    // is the number of additional status words.
    return rrReply(request, {static_cast<uint8_t>(request[40] | 0x80), 0, general, 0});
}

// The triad of a Forward_Open or Forward_Close whose serial number lies at
// `at`, as unsuccessful replies of both carry it.
void putTriad(Bytes& cip, const Bytes& request, std::size_t at)
{
    // Connection serial number, vendor id and originator serial number, eight bytes in all.
    // Reading through get turns missing bytes into zeros, so even a request cut short can be
    // refused.
    put(cip, get(request, at, 2), 2);
    put(cip, get(request, at + 2, 2), 2);
    put(cip, get(request, at + 4, 4), 4);
}

// An unsuccessful Forward_Open or Forward_Close reply; the triad lies at
// `triadAt` in the request.
Bytes connectionRefusal(const Bytes& request, std::size_t triadAt, uint8_t general, std::vector<uint16_t> words)
{
    // The additional status is counted in 16-bit words, not bytes.
    Bytes cip{static_cast<uint8_t>(request[40] | 0x80), 0, general, static_cast<uint8_t>(words.size())};
    for (uint16_t word : words)
        put(cip, word, 2);
    putTriad(cip, request, triadAt);
    cip.push_back(0);  // remaining path size
    cip.push_back(0);
    return rrReply(request, cip);
}

// The logical segments of a path: (type with its size bit cleared, value);
// empty when a segment is not an 8- or 16-bit class, instance or
// connection point segment or runs past `end`.
std::vector<std::pair<uint8_t, uint32_t>> logicalSegments(const Bytes& bytes, std::size_t at, std::size_t end)
{
    // `end` must not exceed the size of `bytes`, which is indexed directly here; callers check
    // that first. The bytes 20 04 24 01 give (0x20, 4) and (0x24, 1). A path of no bytes also
    // gives an empty result, so callers cannot tell it from a malformed one.
    std::vector<std::pair<uint8_t, uint32_t>> segments;
    while (at < end) {
        const uint8_t type = bytes[at] & 0xFE;
        if (type != 0x20 && type != 0x24 && type != 0x2C && type != 0x30)
            return {};
        // The low bit marks a 16-bit value, which follows a pad byte: 21 00 04 00 is the same
        // segment as 20 04.
        if (bytes[at] & 1) {
            if (at + 4 > end)
                return {};
            segments.emplace_back(type, get(bytes, at + 2, 2));
            at += 4;
        } else {
            if (at + 2 > end)
                return {};
            segments.emplace_back(type, bytes[at + 1]);
            at += 2;
        }
    }
    return segments;
}

// Accepts fixed-size, point-to-point connections without a redundant owner. For 0x4810, bits 13
// and 14 give 2 and bits 9, 12 and 15 are clear, so it passes. The size in the low nine bits is
// left to forwardOpen, which has a status of its own for it.
bool parametersSupported(uint32_t parameters)
{
    const bool variable = parameters & (1u << 9);
    const bool reserved = parameters & (1u << 12);
    const bool redundant = parameters & (1u << 15);
    return (parameters >> 13 & 3) == kPointToPoint && !variable && !reserved && !redundant;
}

}  // namespace

// One TCP connection, owned by the serveTcp thread and therefore used without a lock.
struct EipAdapter::Client {
    int fd;
    // Bytes received but not yet answered; may hold part of a request or several requests.
    Bytes pending;
    // 0 while no session is registered on this connection.
    uint32_t session = 0;
    // Requests stay in `pending` until this time; the default lies in the past, so nothing is
    // held.
    Clock::time_point holdUntil{};
};

EipAdapter::EipAdapter(int udpPort, std::string ip) : ip_(std::move(ip)), udpPort_(udpPort)
{
    listener_ = boundSocket(SOCK_STREAM, address(ip_, 0));
    ::listen(listener_, 8);
    // The listener was bound to port 0, so the port it was given has to be read back.
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
    tcpPort_ = ntohs(bound.sin_port);
    udp_ = boundSocket(SOCK_DGRAM, address(ip_, udpPort_));
    // The threads start last because they use the sockets and the port from their first turn on.
    tcpThread_ = std::thread([this] { serveTcp(); });
    producer_ = std::thread([this] { produce(); });
    receiver_ = std::thread([this] { receiveUdp(); });
}

// The threads must have ended before the descriptors they poll are closed. Their polls and idle
// waits last at most 20 ms, so each sees stop_ soon.
EipAdapter::~EipAdapter()
{
    stop_ = true;
    tcpThread_.join();
    producer_.join();
    receiver_.join();
    ::close(listener_);
    ::close(udp_);
    if (consumer_ >= 0)
        ::close(consumer_);
}

void EipAdapter::setReplyMode(ReplyMode mode, Bytes scripted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    scripted_ = std::move(scripted);
}

// The refusal stays in force until it is set again; a general status of 0 turns it off.
// forwardOpen tests it before looking at the request's contents.
void EipAdapter::refuseForwardOpen(uint8_t general, std::vector<uint16_t> additional)
{
    std::lock_guard<std::mutex> lock(mutex_);
    openStatus_ = general;
    openAdditional_ = std::move(additional);
}

// While a non-zero status is set, a Forward_Close is refused and the connection stays open.
void EipAdapter::refuseForwardClose(uint8_t general)
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeStatus_ = general;
}

// Holds one Forward_Open: serveRequests resets the delay as soon as it has applied it.
void EipAdapter::delayNextForwardOpen(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    openDelay_ = delay;
}

// The reply states this size in 16-bit words in a single byte, so the length must be even and at
// most 255 words, or 510 bytes. Six bytes are announced as 3.
void EipAdapter::setApplicationReply(Bytes data)
{
    if (data.size() % 2 != 0 || data.size() > 510)
        throw std::invalid_argument("application reply of " + std::to_string(data.size()) + " bytes");
    std::lock_guard<std::mutex> lock(mutex_);
    applicationReply_ = std::move(data);
}

void EipAdapter::splitReplies(bool split)
{
    std::lock_guard<std::mutex> lock(mutex_);
    split_ = split;
}

// From here on, output datagrams are expected on this port and those reaching udp_ count as
// Drop::WrongPort. The new socket is bound before the exchange, so a bind that fails throws and
// leaves the current one in use.
void EipAdapter::consumeOn(int port)
{
    const int fd = boundSocket(SOCK_DGRAM, address(ip_, port));
    const int previous = consumer_.exchange(fd);
    if (previous >= 0)
        ::close(previous);
}

// Items accumulate, and each later successful Forward_Open reply carries them all in the order
// they were added.
void EipAdapter::announceSocketItem(uint16_t type, int port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    socketItems_.emplace_back(type, port);
}

void EipAdapter::setProducing(bool producing)
{
    producing_ = producing;
}

// Data shorter than the input assembly replaces its first bytes and leaves the rest as they were;
// the next datagram produced carries the result.
void EipAdapter::setInput(const Bytes& data)
{
    if (data.size() > kInputSize)
        throw std::invalid_argument("input of " + std::to_string(data.size()) + " bytes");
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(data.begin(), data.end(), input_.begin());
}

// The whole message from the encapsulation header on, recorded even if it was refused or left
// unanswered.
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

// An attribute that does not exist and one set to no bytes both come back empty.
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

// A copy of the accepted datagrams, oldest first, limited to the latest 64. Each is complete, with
// its items and sequence numbers.
std::vector<EipAdapter::Bytes> EipAdapter::outputDatagrams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

int EipAdapter::dropped(Drop kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = drops_.find(kind);
    return it == drops_.end() ? 0 : it->second;
}

// Goes to the address of the peer that most recently connected over TCP, at udpPort_. originator_
// is already in network order, so it is not converted. The bytes are sent unchecked and whether or
// not a connection is open, so a test can send malformed input as well.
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
    std::vector<Client> clients;
    while (!stop_) {
        // fds[0] is the listener and fds[i + 1] belongs to clients[i]. The indexes have to stay
        // aligned until the end of the turn.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            if (fd >= 0) {
                originator_ = peer.sin_addr.s_addr;
                // This client has no entry in `fds` yet, which is why the loop below checks i + 1
                // against its size.
                clients.push_back({fd, {}});
            }
        }
        // Closed clients are collected and removed after the loop; erasing them inside it would
        // shift the indexes against `fds`.
        std::vector<int> closed;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            if (i + 1 < fds.size() && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                uint8_t buffer[2048];
                const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
                // 0 means that the peer closed the connection, a negative value that receiving
                // failed.
                if (n <= 0) {
                    closed.push_back(client.fd);
                    continue;
                }
                client.pending.insert(client.pending.end(), buffer, buffer + n);
            }
            // Called on each turn even without new bytes: a request held back by a delay is
            // answered here once its time has come.
            if (!serveRequests(client))
                closed.push_back(client.fd);
        }
        // Dropping a TCP connection leaves open_ alone, so the cyclic connection goes on until a
        // Forward_Close or its timeout.
        for (int fd : closed) {
            auto it = std::find_if(clients.begin(), clients.end(), [fd](const Client& c) { return c.fd == fd; });
            if (it != clients.end()) {
                ::close(fd);
                clients.erase(it);
            }
        }
    }
    for (const Client& c : clients)
        ::close(c.fd);
}

// Answers the complete requests in `pending` in order and leaves a partial one for later. False
// means that the caller has to close the connection.
bool EipAdapter::serveRequests(Client& client)
{
    while (client.pending.size() >= 24 && Clock::now() >= client.holdUntil) {
        // The length field counts what follows the 24-byte header: a RegisterSession with a length
        // of 4 takes 28 bytes.
        const std::size_t size = 24 + get(client.pending, 2, 2);
        if (size > kLongestRequest) {
            // More than the module takes: refused, and the stream given up.
            sendReply(client.fd, refusal(client.pending, kInvalidLength));
            return false;
        }
        if (client.pending.size() < size)
            return true;
        // The service byte is examined once the request is complete and longer than 40 bytes, so
        // it belongs to this request and not to the next one in the stream.
        const bool forwardOpen = get(client.pending, 0, 2) == kSendRRData && size > 40 &&
                                 client.pending[40] == kForwardOpen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (forwardOpen && openDelay_.count() > 0) {
                // The request stays in `pending` and the delay is cleared, so the pass after
                // holdUntil handles it normally. Requests queued behind it on this connection wait
                // too.
                client.holdUntil = Clock::now() + openDelay_;
                openDelay_ = std::chrono::milliseconds(0);
                return true;
            }
        }
        const Bytes request(client.pending.begin(), client.pending.begin() + static_cast<long>(size));
        client.pending.erase(client.pending.begin(), client.pending.begin() + static_cast<long>(size));
        // answer clears client.session on an accepted UnRegisterSession. Comparing with the old
        // value tells that case from a request for another session, which is ignored and leaves
        // the connection open.
        const uint32_t session = client.session;
        const Bytes reply = answer(client, request);
        if (!reply.empty())
            sendReply(client.fd, reply);
        if (get(request, 0, 2) == kUnRegisterSession && session != 0 && client.session == 0)
            return false;
    }
    return true;
}

void EipAdapter::sendReply(int fd, const Bytes& reply)
{
    bool split;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        split = split_;
    }
    // A split reply goes out in halves 100 ms apart, 44 bytes as 22 and 22, so the client has to
    // assemble it from separate reads. mutex_ is released before the pause.
    const std::size_t first = split ? reply.size() / 2 : reply.size();
    ::send(fd, reply.data(), first, MSG_NOSIGNAL);
    if (first < reply.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::send(fd, reply.data() + first, reply.size() - first, MSG_NOSIGNAL);
    }
}

// An empty result means that nothing is sent.
EipAdapter::Bytes EipAdapter::answer(Client& client, const Bytes& request)
{
    const uint16_t command = static_cast<uint16_t>(get(request, 0, 2));
    const uint16_t length = static_cast<uint16_t>(get(request, 2, 2));
    const uint32_t session = get(request, 4, 4);
    // A request too short to carry a service byte counts as service 0, which matches none of the
    // services below.
    const uint8_t service = request.size() > 40 ? request[40] : 0;
    const bool rr = command == kSendRRData && request.size() > 40;
    const bool attributeService =
        rr && (service == kGetAttributeSingle || service == kGetAttributesAll || service == kSetAttributeSingle);
    if (rr && service == kForwardOpen)
        ++forwardOpens_;
    else if (rr && service == kForwardClose)
        ++forwardCloses_;
    else if (attributeService)
        ++explicitRequests_;

    std::lock_guard<std::mutex> lock(mutex_);
    if (rr && service == kForwardOpen)
        lastOpen_ = request;
    if (rr && service == kForwardClose)
        lastClose_ = request;
    if (attributeService)
        lastExplicit_ = request;
    // Counting and recording come before this point, so a test can still see requests that go
    // unanswered or get a scripted reply.
    if (mode_ == ReplyMode::Silent)
        return {};
    if (mode_ == ReplyMode::Scripted) {
        Bytes reply = scripted_;
        // Clients match replies by sender context, so the request's own is put into the scripted
        // bytes. A script shorter than 20 bytes has no room for it and is sent as it is.
        if (reply.size() >= 20)
            std::copy(request.begin() + 12, request.begin() + 20, reply.begin() + 12);
        return reply;
    }
    // A request with a status or options is discarded unanswered.
    if (get(request, 8, 4) != 0 || get(request, 20, 4) != 0)
        return {};
    switch (command) {
    case kNop:
        return {};
    case kRegisterSession: {
        if (length != 4)
            return refusal(request, kInvalidLength);
        if (client.session != 0)
            return refusal(request, kInvalidCommand);
        // Protocol version 1 and option flags 0. A refused version gets the same body, which tells
        // the client what is supported.
        const Bytes supported{0x01, 0x00, 0x00, 0x00};
        if (get(request, 24, 2) != 1 || get(request, 26, 2) != 0)
            return encapsulation(request, 0, kUnsupportedProtocol, supported);
        client.session = nextSession_++;
        ++registrations_;
        return encapsulation(request, client.session, 0, supported);
    }
    case kUnRegisterSession:
        // Answered by closing the connection, and only for its own session.
        if (length == 0 && session != 0 && session == client.session) {
            client.session = 0;
            ++unregistrations_;
        }
        return {};
    case kSendRRData:
        // The handle must be the one registered on this TCP connection; one from another
        // connection is refused.
        if (session == 0 || session != client.session)
            return refusal(request, kInvalidSession);
        return sendRRData(request);
    default:
        return refusal(request, kInvalidCommand);
    }
}

EipAdapter::Bytes EipAdapter::sendRRData(const Bytes& request)
{
    // Interface handle 0, then exactly a null address item and an
    // unconnected data item holding the rest of the message.
    const bool itemsRight = request.size() >= 42 && get(request, 24, 4) == 0 && get(request, 30, 2) == 2 &&
                            get(request, 32, 2) == 0 && get(request, 34, 2) == 0 && get(request, 36, 2) == 0x00B2 &&
                            40 + get(request, 38, 2) == request.size();
    // Without the right items no CIP request can be located, so the refusal is an encapsulation
    // status. Errors found further down are CIP statuses inside a successful SendRRData reply.
    if (!itemsRight)
        return refusal(request, kIncorrectData);
    const uint8_t service = request[40];
    // The path size is in 16-bit words and the path starts at 42: two words end at 46. The
    // handlers rely on the check that follows, which keeps the path within the request.
    const std::size_t pathEnd = 42 + 2 * static_cast<std::size_t>(request[41]);
    if (pathEnd > request.size())
        return statusReply(request, kPathSegmentError);
    if (service == kForwardOpen || service == kForwardClose) {
        // Compares the size byte and the path together: two words, class 6, instance 1, the
        // Connection Manager. The comparison is byte for byte, so the same path in 16-bit segments
        // is refused.
        if (Bytes(request.begin() + 41, request.begin() + static_cast<long>(pathEnd)) !=
            Bytes{0x02, 0x20, 0x06, 0x24, 0x01})
            return statusReply(request, kPathDestinationUnknown);
        return service == kForwardOpen ? forwardOpen(request, pathEnd) : forwardClose(request, pathEnd);
    }
    if (service == kGetAttributeSingle || service == kGetAttributesAll || service == kSetAttributeSingle)
        return attributeService(request);
    return statusReply(request, kServiceNotSupported);
}

// `at` is the first byte after the request path; the offsets below count from it. The order of the
// checks decides which status a request with several errors gets. No connection state changes
// until all of them have passed.
EipAdapter::Bytes EipAdapter::forwardOpen(const Bytes& request, std::size_t at)
{
    const std::size_t triadAt = at + 10;
    const auto refuse = [&](uint8_t general, std::vector<uint16_t> words = {}) {
        return connectionRefusal(request, triadAt, general, std::move(words));
    };
    const auto refuseConnection = [&](uint16_t extended, std::vector<uint16_t> more = {}) {
        more.insert(more.begin(), extended);
        return refuse(kConnectionFailure, std::move(more));
    };
    if (openStatus_ != 0)
        return refuse(openStatus_, openAdditional_);
    if (request.size() < at + 36)
        return refuse(kNotEnoughData);
    // The connection path is counted in words as well: 9 words are 18 bytes, enough for a 10-byte
    // key and four 8-bit segments, and end at at + 54. The request has to end exactly there.
    const std::size_t end = at + 36 + 2 * static_cast<std::size_t>(request[at + 35]);
    if (request.size() != end)
        return refuse(request.size() < end ? kNotEnoughData : kTooMuchData);

    const Triad triad{static_cast<uint16_t>(get(request, triadAt, 2)), static_cast<uint16_t>(get(request, triadAt + 2, 2)),
                      get(request, triadAt + 4, 4)};
    // The same triad while open is a duplicate. A different one goes through the remaining checks
    // and ends as an ownership conflict.
    if (open_ && triad == triad_)
        return refuseConnection(kDuplicateForwardOpen);
    if (request[at + 34] != kCyclicClass1)
        return refuseConnection(kTransportNotSupported);
    const uint8_t multiplier = request[at + 18];
    const uint32_t outputRpi = get(request, at + 22, 4);
    const uint32_t outputParameters = get(request, at + 26, 2);
    const uint32_t inputRpi = get(request, at + 28, 4);
    const uint32_t inputParameters = get(request, at + 32, 2);
    // Besides being the protocol's range, the limit of 7 bounds the timeout factor computed below
    // to 4 << 7 = 512.
    if (multiplier > 7 || !parametersSupported(outputParameters) || !parametersSupported(inputParameters))
        return refuseConnection(kInvalidParameter);
    // Both directions must lie within the limits, which are themselves accepted.
    for (uint32_t rpi : {outputRpi, inputRpi}) {
        if (rpi < kFastestRpi || rpi > kSlowestRpi)
            return refuseConnection(kRpiNotSupported);
    }

    // Connection path: the electronic key, then the assembly class, the
    // configuration instance and the consumed and produced connection points.
    std::size_t path = at + 36;
    // The key is optional. A zero in one of its fields matches any device.
    if (path < end && request[path] == 0x34) {
        if (path + 10 > end || request[path + 1] != 4)
            return refuseConnection(kInvalidSegment);
        const uint16_t vendor = static_cast<uint16_t>(get(request, path + 2, 2));
        const uint16_t deviceType = static_cast<uint16_t>(get(request, path + 4, 2));
        const uint16_t product = static_cast<uint16_t>(get(request, path + 6, 2));
        // The top bit asks for compatibility and is not part of the revision. The minor revision
        // in the next byte is not compared.
        const uint8_t major = request[path + 8] & 0x7F;
        if ((vendor != 0 && vendor != kVendorId) || (product != 0 && product != kProductCode))
            return refuseConnection(kVendorOrProductMismatch);
        if (deviceType != 0 && deviceType != kDeviceType)
            return refuseConnection(kProductTypeMismatch);
        if (major != 0 && major != kMajorRevision)
            return refuseConnection(kRevisionMismatch);
        path += 10;
    }
    const auto segments = logicalSegments(request, path, end);
    // Order matters: class, instance, then the consumed and the produced connection point.
    if (segments.size() != 4 || segments[0].first != 0x20 || segments[1].first != 0x24 ||
        segments[2].first != 0x2C || segments[3].first != 0x2C)
        return refuseConnection(kInvalidSegment);
    if (segments[0].second != 4)
        return refuseConnection(kInvalidApplicationPath);
    if (segments[1].second != kConfigurationInstance)
        return refuseConnection(kInvalidConfigurationPath);
    if (segments[2].second != kOutputInstance || segments[3].second != kInputInstance)
        return refuseConnection(kInvalidApplicationPath);
    // The low nine bits hold the connection size. The refusal adds the size that would have been
    // accepted as a second status word.
    if ((outputParameters & 0x1FF) != kOutputConnectionSize)
        return refuseConnection(kInvalidSize, {kOutputConnectionSize});
    if ((inputParameters & 0x1FF) != kInputConnectionSize)
        return refuseConnection(kInvalidSize, {kInputConnectionSize});
    // One connection at a time. Being last, this status tells the client that its request was
    // otherwise acceptable.
    if (open_)
        return refuseConnection(kOwnershipConflict);

    triad_ = triad;
    // The adapter picks the id that output datagrams must carry; the originator picked the one for
    // input datagrams, taken over in the next line.
    otId_ = nextConnectionId_++;
    toId_ = get(request, at + 6, 4);
    inputRpi_ = std::chrono::microseconds(inputRpi);
    // The timeout is the output interval times 4 << multiplier: 10000 us with multiplier 2 gives
    // 160 ms. The product is formed in 64 bits because 32 would overflow for long intervals.
    outputTimeout_ = std::chrono::microseconds(static_cast<uint64_t>(outputRpi) * (4u << multiplier));
    // The timeout runs from the opening, so an originator that sends no output at all loses the
    // connection too.
    lastConsumed_ = Clock::now();
    // Lets the first output datagram in with whatever sequence numbers it has.
    consumedAny_ = false;
    producedEncapsulation_ = 0;
    // produce tests open_ without holding mutex_, so the fields above are filled in first.
    open_ = true;

    Bytes cip{static_cast<uint8_t>(kForwardOpen | 0x80), 0, 0, 0};
    put(cip, otId_, 4);
    put(cip, toId_, 4);
    putTriad(cip, request, triadAt);
    // The requested intervals are granted unchanged.
    put(cip, outputRpi, 4);
    put(cip, inputRpi, 4);
    cip.push_back(static_cast<uint8_t>(applicationReply_.size() / 2));
    cip.push_back(0);
    cip.insert(cip.end(), applicationReply_.begin(), applicationReply_.end());
    // Each socket item holds 16 bytes: family, port, IPv4 address and eight zeros. Unlike the rest
    // of the message these fields are big-endian, so port 2222 is written as 08 AE.
    Bytes extra;
    for (const auto& [type, port] : socketItems_) {
        put(extra, type, 2);
        put(extra, 16, 2);
        extra.insert(extra.end(), {0x00, 0x02, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)});
        const sockaddr_in self = address(ip_, 0);
        const auto* octets = reinterpret_cast<const uint8_t*>(&self.sin_addr.s_addr);
        extra.insert(extra.end(), octets, octets + 4);
        extra.resize(extra.size() + 8, 0);
    }
    return rrReply(request, cip, extra, static_cast<int>(socketItems_.size()));
}

EipAdapter::Bytes EipAdapter::forwardClose(const Bytes& request, std::size_t at)
{
    // Two timing bytes precede the triad. The path size lies at at + 10, a reserved byte follows
    // it, and the path starts at at + 12.
    const std::size_t triadAt = at + 2;
    if (closeStatus_ != 0)
        return connectionRefusal(request, triadAt, closeStatus_, {});
    if (request.size() < at + 12)
        return connectionRefusal(request, triadAt, kNotEnoughData, {});
    const std::size_t end = at + 12 + 2 * static_cast<std::size_t>(request[at + 10]);
    if (request.size() != end)
        return connectionRefusal(request, triadAt, request.size() < end ? kNotEnoughData : kTooMuchData, {});
    // The path has to parse, but it is not compared with the one that opened the connection; the
    // triad alone identifies it.
    if (logicalSegments(request, at + 12, end).empty())
        return connectionRefusal(request, triadAt, kConnectionFailure, {kForwardClosePathError});
    const Triad triad{static_cast<uint16_t>(get(request, triadAt, 2)), static_cast<uint16_t>(get(request, triadAt + 2, 2)),
                      get(request, triadAt + 4, 4)};
    // A connection that has already timed out is reported as not found too.
    if (!open_ || !(triad == triad_))
        return connectionRefusal(request, triadAt, kConnectionFailure, {kConnectionNotFound});
    open_ = false;
    Bytes cip{static_cast<uint8_t>(kForwardClose | 0x80), 0, 0, 0};
    putTriad(cip, request, triadAt);
    cip.push_back(0);  // application reply size
    cip.push_back(0);
    return rrReply(request, cip);
}

EipAdapter::Bytes EipAdapter::attributeService(const Bytes& request)
{
    const std::size_t end = 42 + 2 * static_cast<std::size_t>(request[41]);
    const auto segments = logicalSegments(request, 42, end);
    if (segments.empty())
        return statusReply(request, kPathSegmentError);
    // A missing segment leaves its id at 0, so a Get_Attributes_All for class 1, instance 1 looks
    // up {1, 1, 0}. It returns what is stored under that key and does not gather single
    // attributes. Connection points share the third place with attributes.
    int ids[3] = {0, 0, 0};
    for (const auto& [type, value] : segments)
        ids[type == 0x20 ? 0 : type == 0x24 ? 1 : 2] = static_cast<int>(value);
    const auto key = std::make_tuple(ids[0], ids[1], ids[2]);
    const uint8_t service = request[40];
    if (service == kSetAttributeSingle) {
        // Whatever follows the path becomes the value, even if empty, and an attribute not known
        // before is created.
        attributes_[key] = Bytes(request.begin() + static_cast<long>(end), request.end());
        return statusReply(request, 0);
    }
    auto it = attributes_.find(key);
    if (it == attributes_.end())
        return statusReply(request, kAttributeNotSupported);
    Bytes cip{static_cast<uint8_t>(service | 0x80), 0, 0, 0};
    cip.insert(cip.end(), it->second.begin(), it->second.end());
    return rrReply(request, cip);
}

EipAdapter::Bytes EipAdapter::inputDatagram()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both counters advance before use, so the first datagram after an opening has encapsulation
    // sequence number 1. The CIP count is not restarted by an opening; because it changes with
    // each datagram, none looks like a repeat.
    ++producedEncapsulation_;
    ++producedCip_;
    Bytes datagram;
    put(datagram, 2, 2);
    put(datagram, kSequencedAddressItem, 2);
    put(datagram, 8, 2);
    put(datagram, toId_, 4);
    put(datagram, producedEncapsulation_, 4);
    put(datagram, kConnectedDataItem, 2);
    // The item length covers the two-byte sequence count as well as the input data. Input carries
    // no run/idle header.
    put(datagram, kInputConnectionSize, 2);
    put(datagram, producedCip_, 2);
    datagram.insert(datagram.end(), input_.begin(), input_.end());
    return datagram;
}

void EipAdapter::produce()
{
    Clock::time_point next = Clock::now();
    while (!stop_) {
        std::chrono::microseconds rpi;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rpi = inputRpi_;
        }
        const Clock::time_point now = Clock::now();
        if (!open_) {
            // Keeps the schedule at the present while closed, so the first datagram goes out
            // promptly after an opening.
            next = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (now < next) {
            // Waits at most 20 ms at a time, so a stop or a closed connection is noticed even with
            // a long interval.
            std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(20)));
            continue;
        }
        if (producing_ && originator_ != 0) {
            sendRaw(inputDatagram());
            ++inputCount_;
        }
        // Advances from the planned time, not the actual one, so small delays do not add up. At 10
        // ms, a datagram due at 100 and sent at 103 is followed by one at 110. If it is sent at
        // 125, then 110 is already past and the next is due at 135, which avoids a burst of late
        // ones.
        next += rpi;
        if (next < now)
            next = now + rpi;
    }
}

void EipAdapter::receiveUdp()
{
    while (!stop_) {
        // Read once per turn, so that polling and the port test below use the same descriptor even
        // if consumeOn changes it meanwhile.
        const int consumer = consumer_;
        std::vector<pollfd> fds{{udp_, POLLIN, 0}};
        if (consumer >= 0)
            fds.push_back({consumer, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        for (const pollfd& fd : fds) {
            if (!(fd.revents & POLLIN))
                continue;
            uint8_t buffer[2048];
            // The port is right when the datagram came in on the consumer socket, or on udp_ while
            // there is no consumer socket.
            const ssize_t n = ::recv(fd.fd, buffer, sizeof buffer, 0);
            if (n >= 0)
                consume(Bytes(buffer, buffer + n), (consumer >= 0) == (fd.fd == consumer));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked on each turn, after the datagrams just received have had their chance to renew
        // lastConsumed_.
        if (open_ && Clock::now() - lastConsumed_ > outputTimeout_) {
            open_ = false;
            ++timeouts_;
        }
    }
}

// Sorts a datagram into a kind of drop or into outputs_. One on the wrong port is counted even
// without a connection; one on the right port without a connection is ignored and not counted.
void EipAdapter::consume(const Bytes& datagram, bool rightPort)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rightPort) {
        ++drops_[Drop::WrongPort];
        return;
    }
    if (!open_)
        return;
    // The item count, the address item and the data item's header take 2 + 12 + 4 = 18 bytes
    // before the connected data. The size must match exactly and the id must be the one handed out
    // at opening.
    const bool wellFormed = datagram.size() == 18u + kOutputConnectionSize && get(datagram, 0, 2) == 2 &&
                            get(datagram, 2, 2) == kSequencedAddressItem && get(datagram, 4, 2) == 8 &&
                            get(datagram, 6, 4) == otId_ && get(datagram, 14, 2) == kConnectedDataItem &&
                            get(datagram, 16, 2) == kOutputConnectionSize;
    if (!wellFormed) {
        ++drops_[Drop::Malformed];
        return;
    }
    const uint32_t encapsulationSequence = get(datagram, 10, 4);
    // The signed difference keeps the order across the wrap: after 0xFFFFFFFF, 0 is one ahead and
    // accepted, while an equal or older number gives 0 or less. Stale datagrams do not renew the
    // timeout.
    if (consumedAny_ && static_cast<int32_t>(encapsulationSequence - lastEncapsulationSequence_) <= 0) {
        ++drops_[Drop::Stale];
        return;
    }
    // Data of the connection, even when not new, keep it alive.
    lastEncapsulationSequence_ = encapsulationSequence;
    lastConsumed_ = Clock::now();
    const uint16_t cipSequence = static_cast<uint16_t>(get(datagram, 18, 2));
    // The encapsulation number advances with each datagram, the CIP count with new data; an
    // unchanged count therefore means the same data sent again.
    const bool repeated = consumedAny_ && cipSequence == lastCipSequence_;
    consumedAny_ = true;
    lastCipSequence_ = cipSequence;
    if (repeated) {
        ++drops_[Drop::Repeated];
        return;
    }
    // Bit 0 of the run/idle header is set in run mode. Idle data is not recorded, though it has
    // already renewed the timeout above.
    if ((get(datagram, 20, 4) & 1) == 0) {
        ++drops_[Drop::Idle];
        return;
    }
    outputs_.push_back(datagram);
    // Discards the oldest beyond 64. outputCount_ goes on counting, so it can exceed the number of
    // datagrams kept.
    if (outputs_.size() > 64)
        outputs_.erase(outputs_.begin());
    ++outputCount_;
}

}  // namespace testsupport
