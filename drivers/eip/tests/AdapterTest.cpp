// The test adapter is a strict target: raw requests, built from the
// driver's own and then spoiled one field at a time, are refused with the
// status a module sends; it keeps one exclusive owner, produces at the
// negotiated RPI, times a connection out at the negotiated multiplier and
// applies only new O->T data marked run.
#include "eip/EipConfig.h"
#include "eip/NippaClient.h"
#include "testsupport/EipAdapter.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace Ostra::Net::Nippa;
using testsupport::EipAdapter;
using testsupport::waitFor;
using Drop = EipAdapter::Drop;
using namespace std::chrono_literals;

namespace {

sockaddr_in endpoint(const std::string& ip, int port)
{
    // Zeroed first, so an `ip` that is not dotted IPv4 leaves the address at 0.0.0.0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// An originator made of bare sockets: one TCP connection to the adapter
// and a UDP socket to send O->T datagrams from.
class RawOriginator {
public:
    explicit RawOriginator(const EipAdapter& adapter) : adapter_(adapter)
    {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = endpoint(adapter.ip(), adapter.tcpPort());
        if (::connect(tcp_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot reach the adapter");
        // Neither bound nor connected: the kernel picks a source port at the first send, and
        // nothing here reads from this socket.
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~RawOriginator()
    {
        ::close(tcp_);
        ::close(udp_);
    }

    // Sends `message` and returns the next whole message that arrives
    // within `wait`; empty when none does (or the adapter closed).
    Bytes exchange(const Bytes& message, std::chrono::milliseconds wait = 2s)
    {
        ::send(tcp_, message.data(), message.size(), MSG_NOSIGNAL);
        Bytes reply;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // The header is 24 bytes and its length field, at offset 2, counts what follows: 4 for a
        // registration reply, 28 bytes in all. The first test keeps getLE from reading a header
        // that is not whole yet.
        while (reply.size() < 24 || reply.size() < 24 + getLE(reply, 2, 2)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{tcp_, POLLIN, 0};
            // The time left shrinks with each pass, so a reply that trickles in cannot stretch
            // `wait`.
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return {};
            unsigned char buffer[1024];
            const ssize_t n = ::recv(tcp_, buffer, sizeof buffer, 0);
            // A closed connection gives the same empty result as silence; tests that expect no
            // answer accept both.
            if (n <= 0)
                return {};
            reply.insert(reply.end(), buffer, buffer + n);
        }
        return reply;
    }

    uint32_t registerSession()
    {
        const Bytes reply = exchange(registration());
        // The session handle is at offset 4 and the status at 8. A refusal stores 0, so callers
        // assert a non-zero result before they build requests in the session.
        session_ = reply.size() == 28 && getLE(reply, 8, 4) == 0 ? getLE(reply, 4, 4) : 0;
        return session_;
    }

    static Bytes registration()
    {
        Encapsulation request;
        request.setCommand(Encapsulation::RegisterSession);
        request.setLength(4);
        // Protocol version 1 and option flags 0, two bytes each; these are the 4 bytes the length
        // announces.
        request.commandSpecificData = {1, 0, 0, 0};
        return request.toBytes();
    }

    // The driver's Forward_Open / Forward_Close in this session, with
    // connection serial number `serial` and T->O connection ID 0x1234.
    Bytes forwardOpen(uint16_t serial = 7) const { return inSession(withSerial(client().forwardOpenRequest(), 56, serial)); }
    // The serial number is at 48 here but at 56 in a Forward_Open, which has two 4-byte connection
    // IDs in front of it.
    Bytes forwardClose(uint16_t serial = 7) const { return inSession(withSerial(client().forwardCloseRequest(), 48, serial)); }

    Bytes inSession(Bytes message) const
    {
        // The shared client has no session on this TCP connection, so its handle is replaced by
        // the one the adapter gave this originator.
        putLE(message, 4, session_, 4);
        return message;
    }

    void sendOutput(const Bytes& datagram)
    {
        const sockaddr_in to = endpoint(adapter_.ip(), adapter_.udpPort());
        ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // A driver client with the settings of model 6458.
    static NippaClient& client()
    {
        // Built once and shared by all originators and by output(), which is why two originators
        // need different serial numbers to stand for different connections.
        static const std::unique_ptr<NippaClient> driver = eip::makeClient(6458, 44818, 2222);
        return *driver;
    }

private:
    static Bytes withSerial(Bytes message, std::size_t at, uint16_t serial)
    {
        putLE(message, at, serial, 2);
        // 0x54 is Forward_Open. In a Forward_Close the bytes at 52 are the originator serial
        // number, which this write would spoil.
        if (message[40] == 0x54)
            putLE(message, 52, 0x1234, 4);
        return message;
    }

    const EipAdapter& adapter_;
    int tcp_ = -1;
    int udp_ = -1;
    uint32_t session_ = 0;
};

// Sets the connection size (bits 0-8) of the parameters word at `at`.
void setSize(Bytes& message, std::size_t at, unsigned size)
{
    // The upper bits, such as priority and connection type, are kept: 0x4804 with size 6 becomes
    // 0x4806. A size above 511 would spill into them.
    putLE(message, at, (getLE(message, at, 2) & ~0x1FFu) | size, 2);
}

// Drops or adds bytes at the end and mends both length fields.
Bytes resized(Bytes message, std::size_t size)
{
    // The length at 2 counts from the end of the header, the one at 38 from byte 40, where the
    // data item starts: size 700 gives 676 and 660. `size` must be at least 40.
    message.resize(size, 0);
    putLE(message, 2, size - 24, 2);
    putLE(message, 38, size - 40, 2);
    return message;
}

// The driver's O->T datagram for the adapter's 2-byte output, sent on
// connection `id` with its run/idle header and first data byte replaced.
Bytes output(uint32_t id, uint32_t sequence, uint16_t cipSequence, uint32_t runIdle = 1, unsigned char data = 0)
{
    // `sequence` is the 32-bit number of the address item, `cipSequence` the 16-bit count in front
    // of the data. The adapter checks both, so the tests vary them separately.
    Bytes datagram = RawOriginator::client().outputDatagram(sequence, cipSequence);
    putLE(datagram, 6, id, 4);
    putLE(datagram, 20, runIdle, 4);
    datagram.at(24) = data;
    return datagram;
}

// Each test gets a new adapter on its own port, so its counters start afresh.
class AdapterTest : public testing::Test {
protected:
    AdapterTest() : adapter(testsupport::freeLoopbackPort()), originator(adapter) {}

    // Declared before the originator, which connects to it in its constructor and refers to it
    // until destroyed.
    EipAdapter adapter;
    RawOriginator originator;
};

}  // namespace

TEST_F(AdapterTest, RefusesBadEncapsulationWithItsStatus)
{
    // Before a session: only RegisterSession is taken.
    Bytes early = RawOriginator::registration();
    // 0x6F, SendRRData, needs a session and is refused with 0x64, invalid session handle.
    putLE(early, 0, 0x6F, 2);
    EXPECT_EQ(getLE(originator.exchange(early), 8, 4), 0x64u);

    Bytes version2 = RawOriginator::registration();
    version2[24] = 2;
    const Bytes refused = originator.exchange(version2);
    EXPECT_EQ(getLE(refused, 8, 4), 0x69u);
    EXPECT_EQ(getLE(refused, 24, 2), 1u);  // the version it supports
    Bytes longer = RawOriginator::registration();
    // The length field is mended to 6, so the message is whole and only its size is wrong for this
    // command.
    longer.resize(30, 0);
    putLE(longer, 2, 6, 2);
    EXPECT_EQ(getLE(originator.exchange(longer), 8, 4), 0x65u);
    EXPECT_EQ(adapter.registrations(), 0);

    const uint32_t session = originator.registerSession();
    ASSERT_NE(session, 0u);
    EXPECT_EQ(getLE(originator.exchange(RawOriginator::registration()), 8, 4), 0x01u);  // one per connection

    // Each case below spoils one field of this request and leaves the rest, so the status can only
    // come from that field.
    const Bytes good = originator.forwardOpen();
    const struct {
        const char* what;
        std::size_t at;
        uint32_t value;
        int size;
        uint32_t status;  // 0: no answer at all
    } cases[] = {
        {"unknown command", 0, 0xAA, 2, 0x01},
        {"another session", 4, session + 1, 4, 0x64},
        {"interface handle", 24, 1, 4, 0x03},
        {"three items", 30, 3, 2, 0x03},
        {"address item not null", 32, 0xA1, 2, 0x03},
        {"connected data item", 36, 0xB1, 2, 0x03},
        {"data item length", 38, 55, 2, 0x03},
        {"status in a request", 8, 1, 4, 0},
        {"options", 20, 1, 4, 0},
    };
    for (const auto& c : cases) {
        Bytes request = good;
        putLE(request, c.at, c.value, c.size);
        // Silence can only be shown by waiting it out, hence the shorter wait where no answer is
        // expected.
        const Bytes reply = originator.exchange(request, c.status == 0 ? 300ms : 2s);
        if (c.status == 0) {
            EXPECT_TRUE(reply.empty()) << c.what;
            continue;
        }
        ASSERT_GE(reply.size(), 24u) << c.what;
        EXPECT_EQ(getLE(reply, 8, 4), c.status) << c.what;
        // Bytes 12 to 19 are the sender context, which comes back unchanged even in a refusal.
        EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 20), Bytes(request.begin() + 12, request.begin() + 20));
    }
    EXPECT_FALSE(adapter.connectionOpen());

    // A message longer than the module takes: refused, and the connection closed.
    EXPECT_EQ(getLE(originator.exchange(resized(good, 700)), 8, 4), 0x65u);
    // A sound request now gets no answer, which shows the connection is gone and not just the long
    // message dropped.
    EXPECT_TRUE(originator.exchange(good, 300ms).empty());
}

TEST_F(AdapterTest, RefusesForwardOpensItCannotHonour)
{
    ASSERT_NE(originator.registerSession(), 0u);
    const Bytes good = originator.forwardOpen();
    // Offsets count from the start of the message: 40 service, 56 connection triad, 64 multiplier,
    // 68 and 72 O->T RPI and parameters, 74 and 78 the same for T->O, 80 transport class, 82
    // onwards the electronic key and the path.
    const auto with = [&](std::size_t at, uint32_t value, int size) {
        Bytes request = good;
        putLE(request, at, value, size);
        return request;
    };
    Bytes smallOutput = good;
    // The adapter wants 8: a 2-byte sequence count, the 4-byte run/idle header and 2 data bytes.
    // T->O has no such header, so there it wants 4, and 2 + 6 is too large.
    setSize(smallOutput, 72, 2 + 4);  // a run/idle header counted as 4 bytes in all
    Bytes largeInput = good;
    setSize(largeInput, 78, 2 + 6);
    Bytes swapped = good;
    // Bytes 97 and 99 hold the O->T and T->O connection points of the path.
    swapped[97] = EipAdapter::kInputInstance;
    swapped[99] = EipAdapter::kOutputInstance;
    // `general` is the CIP general status and `words` the extended status after it. A wrong size,
    // 0x0109, brings a second word with the size the adapter would accept.
    const struct {
        const char* what;
        Bytes request;
        uint8_t general;
        std::vector<uint16_t> words;
    } cases[] = {
        {"a byte short", resized(good, good.size() - 1), 0x13, {}},
        {"a segment too many", resized(good, good.size() + 2), 0x15, {}},
        {"another object", with(45, 2, 1), 0x05, {}},
        {"transport class 3", with(80, 0x83, 1), 0x01, {0x0103}},
        {"timeout multiplier 8", with(64, 8, 1), 0x01, {0x0108}},
        {"variable O->T size", with(72, getLE(good, 72, 2) | 1u << 9, 2), 0x01, {0x0108}},
        {"multicast O->T", with(72, (getLE(good, 72, 2) & ~(3u << 13)) | 1u << 13, 2), 0x01, {0x0108}},
        {"redundant T->O owner", with(78, getLE(good, 78, 2) | 1u << 15, 2), 0x01, {0x0108}},
        {"O->T RPI 1 ms", with(68, 1000, 4), 0x01, {0x0111}},
        {"T->O RPI 20 s", with(74, 20000000, 4), 0x01, {0x0111}},
        {"key format 5", with(83, 5, 1), 0x01, {0x0315}},
        {"key vendor", with(84, 0x0999, 2), 0x01, {0x0114}},
        {"key product code", with(88, 0x0999, 2), 0x01, {0x0114}},
        {"key device type", with(86, 0x0099, 2), 0x01, {0x0115}},
        {"key major revision", with(90, 9, 1), 0x01, {0x0116}},
        {"port segment in the path", with(94, 0x01, 1), 0x01, {0x0315}},
        {"class 5", with(93, 5, 1), 0x01, {0x0117}},
        {"configuration instance 1", with(95, 1, 1), 0x01, {0x0118}},
        {"connection points swapped", swapped, 0x01, {0x0117}},
        {"O->T size 6", smallOutput, 0x01, {0x0109, 8}},
        {"T->O size 8", largeInput, 0x01, {0x0109, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes reply = originator.exchange(c.request);
        ASSERT_GE(reply.size(), 44u);
        EXPECT_EQ(reply[40], 0xD4);
        EXPECT_EQ(reply[42], c.general);
        // Byte 43 counts the extended status words. It is asserted because the loop below reads
        // that many from the reply.
        ASSERT_EQ(reply[43], c.words.size());
        for (std::size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(getLE(reply, 44 + 2 * i, 2), c.words[i]);
        if (c.general == 0x01) {  // the triad comes back after the status
            // The triad is 8 bytes: connection serial, vendor and originator serial number. With
            // one status word it lies at 46 to 53 of the reply, against 56 to 63 of the request.
            EXPECT_EQ(Bytes(reply.begin() + 44 + 2 * c.words.size(), reply.begin() + 52 + 2 * c.words.size()),
                      Bytes(good.begin() + 56, good.begin() + 64));
        }
    }
    EXPECT_FALSE(adapter.connectionOpen());
    // Sent last in the same session, so it also shows that the refusals left nothing behind.
    EXPECT_EQ(originator.exchange(good)[42], 0);  // the driver's own request is fine
    EXPECT_TRUE(adapter.connectionOpen());

    Bytes unknownService = good;
    unknownService[40] = 0x4B;
    EXPECT_EQ(originator.exchange(unknownService)[42], 0x08);
}

TEST_F(AdapterTest, KeepsOneExclusiveOwner)
{
    ASSERT_NE(originator.registerSession(), 0u);
    const auto status = [](const Bytes& reply) {
        // Pairs the general status with the first extended word, or 0 without one. at() makes an
        // empty reply throw instead of being read out of bounds.
        return std::make_pair(reply.at(42), reply.at(43) ? getLE(reply, 44, 2) : 0u);
    };
    using Status = std::pair<uint8_t, uint32_t>;
    // Nothing is open yet, so the close finds no connection: 0x0107.
    EXPECT_EQ(status(originator.exchange(originator.forwardClose(7))), (Status{0x01, 0x0107}));
    EXPECT_EQ(status(originator.exchange(originator.forwardOpen(7))), (Status{0, 0}));
    // The same serial from the same originator is a duplicate, 0x0100; a different serial while
    // the output is owned, below, is an ownership conflict, 0x0106.
    EXPECT_EQ(status(originator.exchange(originator.forwardOpen(7))), (Status{0x01, 0x0100}));

    RawOriginator second(adapter);
    ASSERT_NE(second.registerSession(), 0u);
    EXPECT_EQ(status(second.exchange(second.forwardOpen(8))), (Status{0x01, 0x0106}));
    // A close with another serial must not end the owner's connection, which the next line checks.
    EXPECT_EQ(status(second.exchange(second.forwardClose(8))), (Status{0x01, 0x0107}));
    EXPECT_TRUE(adapter.connectionOpen());
    EXPECT_EQ(status(originator.exchange(originator.forwardClose(7))), (Status{0, 0}));
    EXPECT_FALSE(adapter.connectionOpen());
    // The same open that was refused above succeeds once the owner has closed.
    EXPECT_EQ(status(second.exchange(second.forwardOpen(8))), (Status{0, 0}));
}

TEST_F(AdapterTest, ProducesAtTheNegotiatedRpi)
{
    ASSERT_NE(originator.registerSession(), 0u);
    Bytes request = originator.forwardOpen();
    putLE(request, 74, 50000, 4);  // T->O every 50 ms
    // This test sends no output. 512 times the 100 ms O->T RPI is 51.2 s, so the connection
    // outlives the count.
    putLE(request, 64, 7, 1);      // and time out only after 512 O->T RPIs
    const Bytes reply = originator.exchange(request);
    ASSERT_EQ(reply.at(42), 0);
    EXPECT_EQ(getLE(reply, 64, 4), 50000u);  // the T->O API
    ASSERT_TRUE(waitFor([&] { return adapter.inputCount() > 0; }));
    // Counting starts after the first input, so setup time is left out. One second at 50 ms makes
    // about 20; the bounds allow for scheduling but exclude a 100 ms rate, which would give about
    // 10.
    const int before = adapter.inputCount();
    std::this_thread::sleep_for(1s);
    const int produced = adapter.inputCount() - before;
    EXPECT_GE(produced, 16);
    EXPECT_LE(produced, 22);
}

TEST_F(AdapterTest, TimesOutAtTheNegotiatedMultiplier)
{
    ASSERT_NE(originator.registerSession(), 0u);
    for (uint8_t multiplier : {0, 2}) {
        // The multiplier is a power of two on top of 4: 0 gives 400 ms and 2 gives 1600 ms.
        const auto timeout = 100ms * (4 << multiplier);  // O->T RPI 100 ms
        Bytes request = originator.forwardOpen(static_cast<uint16_t>(10 + multiplier));
        putLE(request, 64, multiplier, 1);
        ASSERT_EQ(originator.exchange(request).at(42), 0);
        // Fed at the RPI it stays open well past its timeout.
        uint32_t sequence = 0;
        for (auto end = std::chrono::steady_clock::now() + timeout * 2; std::chrono::steady_clock::now() < end;) {
            // Both counts must rise, since a repeated one is dropped as stale or repeated instead
            // of applied.
            ++sequence;
            originator.sendOutput(output(adapter.outputConnectionId(), sequence, static_cast<uint16_t>(sequence)));
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(adapter.connectionOpen());
        const auto silent = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] { return !adapter.connectionOpen(); }, 10s));
        const auto after = std::chrono::steady_clock::now() - silent;
        // The last datagram went out about 100 ms before `silent`, so the measured time may fall
        // short of the timeout. The ranges, 200 to 900 ms and 1400 to 2100 ms, do not overlap, so
        // a fixed timeout would fail one round.
        EXPECT_GE(after, timeout - 200ms) << int(multiplier);
        EXPECT_LE(after, timeout + 500ms) << int(multiplier);
    }
    EXPECT_EQ(adapter.connectionTimeouts(), 2);
}

TEST_F(AdapterTest, AppliesOnlyNewOutputDataMarkedRun)
{
    ASSERT_NE(originator.registerSession(), 0u);
    ASSERT_EQ(originator.exchange(originator.forwardOpen()).at(42), 0);
    const uint32_t id = adapter.outputConnectionId();
    Bytes shortHeader = output(id, 5, 4);
    shortHeader.resize(24);
    putLE(shortHeader, 16, 6, 2);  // sequence count, a 2-byte header, the data
    // Each refused step spoils one thing: step 2 repeats sequence 1, step 3 has a new sequence but
    // repeats count 1, step 4 clears the run bit. The last is sound again and shows that the
    // refusals did not block later data. `drop` decides nothing where `applied` is true.
    const struct {
        Bytes datagram;
        Drop drop;
        bool applied;
    } steps[] = {
        {output(id, 1, 1, 1, 0x11), Drop::Malformed, true},
        {output(id, 1, 2, 1, 0x12), Drop::Stale, false},
        {output(id, 2, 1, 1, 0x13), Drop::Repeated, false},
        {output(id, 3, 2, 0, 0x14), Drop::Idle, false},
        {shortHeader, Drop::Malformed, false},
        {output(id + 1, 6, 5, 1, 0x15), Drop::Malformed, false},
        {output(id, 7, 6, 1, 0x16), Drop::Malformed, true},
    };
    int applied = 0;
    for (const auto& step : steps) {
        // Read before sending, since the adapter may count the drop at once.
        const int before = adapter.dropped(step.drop);
        originator.sendOutput(step.datagram);
        if (step.applied) {
            ++applied;
            // Waiting for each outcome before the next send ties it to its own datagram.
            ASSERT_TRUE(waitFor([&] { return adapter.outputCount() == applied; }));
            EXPECT_EQ(adapter.outputDatagrams().back()[24], step.datagram[24]);
        } else {
            ASSERT_TRUE(waitFor([&] { return adapter.dropped(step.drop) == before + 1; }));
        }
    }
    // Only the datagrams carrying 0x11 and 0x16 were applied.
    EXPECT_EQ(adapter.outputCount(), 2);
}
