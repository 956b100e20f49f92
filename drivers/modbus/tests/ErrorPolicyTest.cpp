// The error policy: which failures keep the link and which restore it, and
// what polls do with the faults of a misbehaving TCP peer.
#include "GroupTestFixture.h"
#include "ModbusTcpPeer.h"
#include "testsupport/ScriptedPeer.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <thread>

using testsupport::PeerReply;
using testsupport::ScriptedPeer;

using ModbusErrorPolicy = GroupFixture;

// Feeds each error number to isError() on an open link and looks at whether the link survives.
// Named exceptions keep it, as do a bad checksum, bad data and a request refused for its size. A
// timeout, an answer of another slave, socket errors and numbers without a known meaning, such as
// MODBUS_ENOBASE + 9, do not.
TEST_F(ModbusErrorPolicy, AnswersOfTheDeviceKeepTheLinkEverythingElseRestoresIt)
{
    struct Case {
        int error;
        bool kept;
    } cases[] = {
        {ETIMEDOUT, false},        {EMBXILFUN, true},  {EMBXILADD, true},     {EMBXILVAL, true},
        {EMBXSFAIL, true},         {EMBXACK, true},    {EMBXSBUSY, true},     {EMBXNACK, true},
        {EMBXMEMPAR, true},        {MODBUS_ENOBASE + 9, false},               {EMBXGPATH, true},
        {EMBXGTAR, true},          {EMBBADCRC, true},  {EMBBADDATA, true},    {EMBBADEXC, true},
        {EMBUNKEXC, false},        {EMBMDATA, true},   {EMBBADSLAVE, false},  {EMBBADSLAVE + 1, false},
        {ECONNRESET, false},       {EPIPE, false},     {EBADF, false},        {MODBUS_ENOBASE, false},
    };
    auto g = group<MBHolding_Registers>({item("v", 0, 4)});
    for (const Case& c : cases) {
        {
            Poco::FastMutex::ScopedLock lock(connection_->mutex());
            // The previous case may have closed the link, and each case has to start with an open
            // one. The lock is held for the connection calls and for isError() alike.
            if (!connection_->isConnect()) {
                ASSERT_TRUE(connection_->connect());
            }
            g->isError(c.error);
        }
        EXPECT_EQ(linkOpen(), c.kept) << modbus_strerror(c.error) << " (" << c.error << ")";
    }
}

namespace {

// A Modbus TCP peer that answers the first request per `fault` and every
// later one with register value 5.
std::unique_ptr<ScriptedPeer> faultyPeer(std::function<PeerReply(const std::string&)> fault)
{
    // Held through a shared pointer because std::function may copy the handler; all copies then
    // see the same flag, and the fault is played only once.
    auto first = std::make_shared<bool>(true);
    return std::make_unique<ScriptedPeer>([first, fault](const std::string& request) {
        if (*first) {
            *first = false;
            return fault(request);
        }
        // Unit 1, function 3, two data bytes, register value 0x0005.
        return PeerReply{mbtest::tcpReply(request, {1, 3, 2, 0, 5})};
    });
}

}  // namespace

TEST(ModbusPeerFaults, FaultsOfATcpPeerGiveStatus2AndTheNextPollRecovers)
{
    using mbtest::tcpReply;
    // The late answer and the one of the other unit carry the value 9, while the recovery poll
    // must read 5. A stale or foreign answer taken for the right one would therefore show in the
    // value. The frame closed midway is cut after 8 bytes: the 7 byte header, which ends with the
    // unit, and the function code.
    struct Case {
        const char* fault;
        std::function<PeerReply(const std::string&)> reply;
        bool linkKept;
    } cases[] = {
        {"exception 2", [](const std::string& r) { return PeerReply{tcpReply(r, {1, 0x83, 2})}; }, true},
        {"wrong byte count", [](const std::string& r) { return PeerReply{tcpReply(r, {1, 3, 4, 0, 5, 0, 6})}; },
         true},
        {"closed mid-frame",
         [](const std::string& r) { return PeerReply{tcpReply(r, {1, 3, 2, 0, 5}).substr(0, 8), 0, true}; },
         false},
        {"no answer", [](const std::string&) { return PeerReply{}; }, false},
        {"late answer", [](const std::string& r) { return PeerReply{tcpReply(r, {1, 3, 2, 0, 9}), 600}; },
         false},
        // The answer of another unit is the wrong-slave case, as on RTU.
        {"other unit id", [](const std::string& r) { return PeerReply{tcpReply(r, {9, 3, 2, 0, 9})}; }, false},
    };
    for (const Case& c : cases) {
        // A new peer for each case, since its fault is used up by the first request.
        auto peer = faultyPeer(c.reply);
        auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", peer->port());
        // The variables outlive the loop body, so "v" is removed before it is added again and once
        // more at the end of the case.
        removeAllVariable();
        MBItem value(0, 4, false);
        mbtest::addVariable("v", 4);
        driverframe::bindItem(&value, "v");
        // With 300 ms this group gives up before the late answer, sent at 600 ms.
        MBHolding_Registers g(connection, 1, 300);
        g.addItem(&value);
        g.setCommand();
        // The poll after the fault waits long enough for a slow peer.
        MBHolding_Registers patient(connection, 1, 5000);
        patient.addItem(&value);
        patient.setCommand();
        // Opens the link only when it is down, so a case that kept its link goes on with the same
        // connection. The lock is released before poll() runs.
        auto pollOpen = [&] {
            Poco::FastMutex::ScopedLock lock(connection->mutex());
            if (!connection->isConnect())
                connection->connect();
        };
        pollOpen();
        g.poll();
        // The variable turns bad for every fault, whether or not the link is kept.
        EXPECT_EQ(mbtest::quality("v"), QUALITY_BAD) << c.fault;
        {
            Poco::FastMutex::ScopedLock lock(connection->mutex());
            EXPECT_EQ(connection->isConnect(), c.linkKept) << c.fault;
        }
        // After a timeout the link was restored, so a late answer to the
        // earlier request cannot be taken for the next one.
        pollOpen();
        patient.poll();
        mbtest::Reading r = mbtest::reading("v");
        EXPECT_EQ(r.quality, QUALITY_GOOD) << c.fault;
        EXPECT_EQ(r.value.convert<int>(), 5) << c.fault;
        removeAllVariable();
    }
}

// Calls connect() about every 10 ms for 1.3 s against a closed port, then lets a peer listen on
// that port, so the same connection goes from repeated failure to success.
TEST(ModbusConnection, TheSameFailureIsReportedAtMostOnceASecondAndTheHeldBackOnesAreCounted)
{
    const int port = testsupport::freeLoopbackPort();  // nobody listens there yet
    MBTCPConnecter connection("127.0.0.1", port);
    std::vector<std::string> messages;
    connection.setMessageFunction([&](const char* text) { messages.emplace_back(text); });
    auto attempt = [&] {
        Poco::FastMutex::ScopedLock lock(connection.mutex());
        return connection.connect();
    };
    const std::string refused = std::string("127.0.0.1 Connection failed: ") + modbus_strerror(ECONNREFUSED) + "\n";
    int attempts = 0;
    const auto start = std::chrono::steady_clock::now();
    // 1300 ms spans one full second but not two, so exactly two reports are due.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1300)) {
        EXPECT_FALSE(attempt());
        // Counted because the number of tries depends on timing. With 100 tries, two are reported
        // and the later message must name 98.
        ++attempts;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(messages, (std::vector<std::string>{refused, refused}));  // at 0 s and after 1 s
    {
        Poco::FastMutex::ScopedLock lock(connection.mutex());
        EXPECT_FALSE(connection.isConnect());
        // The next attempt is paced: the response timeout (500 ms by
        // default) after the last one began.
        EXPECT_GT(connection.nextOpenAttempt(), std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    }

    mbtest::ModbusTcpPeer peer({}, port);
    EXPECT_TRUE(attempt());
    ASSERT_EQ(messages.size(), 3u);
    // The success itself brings out the count of failures held back. As it equals attempts - 2,
    // every call in the loop really counted as a failed try.
    EXPECT_EQ(messages[2],
              "127.0.0.1 Connection failed " + std::to_string(attempts - 2) + " more times, not reported\n");
    // A success ends the pacing: the next attempt is due at once.
    EXPECT_LE(connection.nextOpenAttempt(), std::chrono::steady_clock::now());

    // A connection without transport never opens and never reports.
    MBBaseConnecter none;
    none.setMessageFunction([&](const char* text) { messages.emplace_back(text); });
    // connect() returns true here although isConnect() stays false, so its result alone does not
    // prove that a link is open.
    EXPECT_TRUE(none.connect());
    EXPECT_FALSE(none.isConnect());
    EXPECT_EQ(none.getConnecteName(), "");
    EXPECT_EQ(messages.size(), 3u);
}

// 1500 ms gives 1 s and the remaining 500 ms as 500000 microseconds. The other rows cover a value
// below one second, zero, and whole seconds with no remainder.
TEST(ModbusConnection, TimeoutSplitsIntoSecondsAndMicroseconds)
{
    struct Case {
        unsigned ms;
        unsigned seconds;
        unsigned microseconds;
    } cases[] = {{1500, 1, 500000}, {500, 0, 500000}, {0, 0, 0}, {2000, 2, 0}};
    // Nothing connects here, so no server is needed on the port.
    MBTCPConnecter connection("127.0.0.1", 502);
    for (const Case& c : cases) {
        connection.setTimeout(c.ms);
        EXPECT_EQ(connection.timeoutSeconds(), c.seconds) << c.ms;
        EXPECT_EQ(connection.timeoutMicroseconds(), c.microseconds) << c.ms;
    }
}
