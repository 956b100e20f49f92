// Modbus TCP answers that are not the request's own (late, doubled, of a
// foreign transaction, after stray bytes, with a length field that
// disagrees with the frame), against a scripted Modbus TCP server: the
// request never takes them, and the polls after them get their own
// answers again at once.
#include "ModbusTcpPeer.h"
#include "ModbusTestSupport.h"
#include "modbuscommon/MBBaseTask.h"
#include "plugin_abi/DriverFrame.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using mbtest::ModbusTcpPeer;
using Send = ModbusTcpPeer::Send;

namespace {

// A holding-register group of one uint16 item on register 0, over its own
// connection to `peer`, polled the way the task loop polls it.
class PolledRegister {
public:
    // The members are built in the order they are declared below, so connection_ exists before
    // group_ copies the pointer. The item gets register 0, data type 5 and no word swap.
    PolledRegister(ModbusTcpPeer& peer, unsigned responseTimeoutMs)
        : connection_(std::make_shared<MBTCPConnecter>("127.0.0.1", peer.port())),
          item_(0, 5, false),
          group_(connection_, 1, responseTimeoutMs)
    {
        // Variables are found by name across the whole process, so whatever an earlier test left
        // is cleared first. Then the order matters: "r" has to exist before bindItem() looks it
        // up, and the group has its item before setCommand().
        removeAllVariable();
        mbtest::addVariable("r", 5);
        driverframe::bindItem(&item_, "r");
        group_.addItem(&item_);
        group_.setCommand();
    }
    // The destructor body runs before the members are destroyed, so the variable bound to item_
    // goes while item_ still exists.
    ~PolledRegister() { removeAllVariable(); }

    // Reconnects when an earlier fault dropped the link, then polls once and returns what the
    // variable now holds. The lock ends before group_.poll(), because Poco::FastMutex is not
    // recursive and a poll that takes the same mutex would block forever. The result of connect()
    // is not looked at; a failure can only show in the reading.
    mbtest::Reading poll()
    {
        {
            Poco::FastMutex::ScopedLock lock(connection_->mutex());
            if (!connection_->isConnect())
                connection_->connect();
        }
        group_.poll();
        return mbtest::reading("r");
    }
    // Writes through the variable rather than the item, so the binding made in the constructor is
    // exercised too. False covers a timeout, even when the server has carried out the write.
    bool write(int value) { return getVariablePoint("r")->writeItem(value); }

private:
    std::shared_ptr<MBTCPConnecter> connection_;
    MBItem item_;
    MBHolding_Registers group_;
};

// Overwrites the length field of a Modbus TCP header, bytes 4 and 5 with the high byte first, and
// leaves the rest alone. The field counts the bytes after itself: the answer to a read of one
// register is 11 bytes long, so its proper length is 11 - 6 = 5. The answer must hold at least 6
// bytes.
std::string withLength(const std::string& answer, int length)
{
    std::string bytes = answer;
    bytes[4] = static_cast<char>(length >> 8);
    bytes[5] = static_cast<char>(length & 0xFF);
    return bytes;
}

}  // namespace

// Each case gets its own server and connection, so no fault carries over into the next one. Of its
// eight polls, the first shows the link working, the second meets the fault, and the rest show how
// soon the link recovers.
TEST(ModbusTcpAnswers, AnAnswerNotTheRequestsOwnIsNeverTakenAndThePollsAfterItGetTheirOwn)
{
    // The fault hits the second request; the register holds 100 + n at
    // poll n, so an answer taken from another request shows.
    struct Case {
        const char* fault;
        // Maps the request and its proper answer to what the server sends instead. A Send is the
        // bytes and an optional delay in milliseconds; the delays of one list share a starting
        // point and do not add up.
        std::function<std::vector<Send>(const ModbusTcpPeer::Request&, const std::string&)> fault2;
        bool faultPollGood;  // the poll of the fault still gets its own answer
        int failedAfter;     // further polls that may fail before all are good
    } cases[] = {
        {"doubled answer", [](auto&, const std::string& a) { return std::vector<Send>{{a + a}}; }, true, 0},
        {"answer sent again later",
         [](auto&, const std::string& a) { return std::vector<Send>{{a}, {a, 30}}; }, true, 0},
        {"foreign transaction first",
         [](const ModbusTcpPeer::Request& r, const std::string& a) {
             // The cast keeps the sum within the 16-bit transaction field, so 65530 + 7 becomes 1.
             // The foreign frame is well formed and carries 0x7E7E = 32382, far from the 101 to
             // 108 the register holds, so taking it would show as a wrong value.
             const auto foreign = static_cast<uint16_t>(r.transaction + 7);
             return std::vector<Send>{{ModbusTcpPeer::frame(foreign, {1, 3, 2, 0x7E, 0x7E}) + a}};
         },
         true, 0},
        {"late answer", [](auto&, const std::string& a) { return std::vector<Send>{{a, 450}}; }, false, 0},
        {"stray bytes first", [](auto&, const std::string& a) { return std::vector<Send>{{"\xAB\xCD\xEF" + a}}; },
         false, 0},
        {"length 0xFFFF", [](auto&, const std::string& a) { return std::vector<Send>{{withLength(a, 0xFFFF)}}; },
         false, 0},
        {"extra bytes counted in the frame",
         [](auto&, const std::string& a) {
             // With an 11-byte answer the length becomes 11 - 6 + 2 = 7, which matches the 13
             // bytes sent. Only the byte count inside the answer, still 2, contradicts it, so the
             // header alone cannot reveal the fault.
             return std::vector<Send>{{withLength(a + "\x01\x02", static_cast<int>(a.size()) - 6 + 2)}};
         },
         false, 0},
        {"length short of the content",
         [](auto&, const std::string& a) {
             // The length becomes 11 - 6 - 2 = 3, which covers unit, function and byte count but
             // not the register. Its two bytes stay in the stream in front of the next answer,
             // which is why one further poll may fail.
             return std::vector<Send>{{withLength(a, static_cast<int>(a.size()) - 6 - 2)}};
         },
         false, 1},
    };
    for (const Case& c : cases) {
        // Requests are numbered from 1, and all but the second get their proper answer at once.
        // The lambda refers to c, which outlives the peer within one turn of the loop.
        ModbusTcpPeer peer([&c](const ModbusTcpPeer::Request& r, const std::string& answer) {
            return r.number == 2 ? c.fault2(r, answer) : std::vector<Send>{{answer}};
        });
        // The 300 ms timeout lies between the 30 ms of the repeated answer, which must do no harm,
        // and the 450 ms of the late one, which must miss its poll.
        PolledRegister polled(peer, 300);
        int lastBad = 0;
        for (int n = 1; n <= 8; ++n) {
            peer.set(0, static_cast<uint16_t>(100 + n));
            const mbtest::Reading r = polled.poll();
            if (r.quality == QUALITY_GOOD) {
                // A value is only checked when the quality is good. A poll may fail within the
                // limits below, but it may never report another poll's number as good.
                EXPECT_EQ(r.value.convert<int>(), 100 + n) << c.fault << ", poll " << n;
            } else {
                lastBad = n;
                EXPECT_EQ(r.quality, QUALITY_BAD) << c.fault << ", poll " << n;
            }
            if (n == 2) {
                // Checked in both directions: a case expected to fail must not pass as good
                // either, for example by accepting a frame with a wrong length.
                EXPECT_EQ(r.quality == QUALITY_GOOD, c.faultPollGood) << c.fault;
            }
        }
        // lastBad stays 0 when no poll failed. With failedAfter 0, polls 3 to 8 must all be good;
        // with 1, poll 3 may fail but 4 to 8 must be good.
        EXPECT_LE(lastBad, 2 + c.failedAfter) << c.fault;
    }
}

TEST(ModbusTcpAnswers, AWriteAnsweredAfterItsTimeoutLeavesNeitherPollsNorWritesBehind)
{
    ModbusTcpPeer peer([](const ModbusTcpPeer::Request& r, const std::string& answer) {
        // A function 6 answer repeats the address and value, so byte 11 is the value's low byte: 7
        // picks out the first write, and the later write of 8 is answered promptly. The function
        // is tested first because a read answer ends at byte 10.
        const bool firstWrite = r.function == 6 && r.address == 0 && answer[11] == 7;
        // Every answer goes out twice, the copy 1 ms after the original or, for the first write,
        // both at 450 ms. Each exchange therefore leaves a surplus answer that the next one must
        // not take.
        return std::vector<Send>{{answer, firstWrite ? 450 : 0}, {answer, firstWrite ? 450 : 1}};
    });
    PolledRegister polled(peer, 300);
    peer.set(0, 1);
    ASSERT_EQ(polled.poll().quality, QUALITY_GOOD);
    EXPECT_FALSE(polled.write(7));  // answered at 450 ms: a timeout
    // The server stored the value although write() returned false: a timeout says that no answer
    // came, not that nothing was written.
    EXPECT_EQ(peer.get(0), 7);
    // The write gives up after about 300 ms, so this sleep ends near 550 ms, past the 450 ms at
    // which both late answers are sent. They are then already waiting when the next poll starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the late answer is sent meanwhile
    for (int n = 0; n < 3; ++n) {
        peer.set(0, static_cast<uint16_t>(20 + n));
        const mbtest::Reading r = polled.poll();
        EXPECT_EQ(r.quality, QUALITY_GOOD) << "poll " << n;
        EXPECT_EQ(r.value.convert<int>(), 20 + n) << "poll " << n;
    }
    // A second write shows that a leftover answer to the write of 7 neither confirms nor spoils
    // this one.
    EXPECT_TRUE(polled.write(8));
    EXPECT_EQ(peer.get(0), 8);
}

TEST(ModbusTcpAnswers, ATaskWhoseServerDoublesEveryAnswerKeepsReadingItsOwn)
{
    ModbusTcpPeer peer([](const ModbusTcpPeer::Request&, const std::string& answer) {
        return std::vector<Send>{{answer}, {answer, 2}};
    });
    removeAllVariable();
    MBItem item(0, 5, false);
    mbtest::addVariable("r", 5);
    driverframe::bindItem(&item, "r");
    auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", peer.port());
    {
        // The inner scope destroys the task before the item and the variables its group uses,
        // which are declared outside it.
        MBBaseTask task(1, connection, 10);
        auto* group = new MBHolding_Registers(connection, 1, 300);
        group->addItem(&item);
        group->setCommand();
        task.addGroup(group);
        task.run();
        for (uint16_t value : {11, 12, 13, 14}) {
            peer.set(0, value);
            EXPECT_TRUE(testsupport::waitFor(
                [&] {
                    // The task polls on its own, so the first readings after peer.set() may still
                    // hold the previous value; the condition is repeated until the new one
                    // arrives. At a polling rate of 10 ms, 2 s leaves ample room.
                    const mbtest::Reading r = mbtest::reading("r");
                    return r.quality == QUALITY_GOOD && r.value.convert<int>() == value;
                },
                std::chrono::seconds(2)))
                << value;
        }
        task.stop();
    }
    EXPECT_EQ(peer.connections(), 1);  // dropped on the link, no reconnection needed
    removeAllVariable();
}

namespace {

// A server that, once a request comes in, sends frames of another
// transaction for 4 s (or until destroyed), never the answer, and closes.
class FloodingPeer {
public:
    FloodingPeer() : port_(testsupport::freeLoopbackPort())
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 4) != 0)
            throw std::runtime_error("FloodingPeer: cannot listen");
        // The thread starts last, when the socket is listening and all members are set. A client
        // can therefore connect as soon as the constructor returns, and a failure above throws
        // with no thread to join.
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingPeer()
    {
        // The order matters: stop_ ends the sending loop, shutdown() wakes a thread blocked in
        // accept(), and the descriptor is closed only after the join, so the thread never uses a
        // number that has been given to something else.
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
    }
    FloodingPeer(const FloodingPeer&) = delete;
    FloodingPeer& operator=(const FloodingPeer&) = delete;

    int port() const { return port_; }

private:
    void serve()
    {
        std::string block;
        // Each frame is 11 bytes, so one block is 5500 bytes and a single send() delivers hundreds
        // of well-formed foreign answers.
        for (int i = 0; i < 500; ++i)
            block += ModbusTcpPeer::frame(0xBEEF, {1, 3, 2, 0x7E, 0x7E});
        while (!stop_) {
            const int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0)
                return;
            char request[260];
            // The request's content is not looked at; its arrival starts the flood. A client that
            // closes without sending gives 0 and the server goes back to accept().
            if (::recv(fd, request, sizeof request, 0) > 0) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
                while (!stop_ && std::chrono::steady_clock::now() < end) {
                    // Waiting at most 50 ms for room keeps the loop watching stop_ and the end
                    // time even when the client has stopped reading. The send itself never blocks,
                    // and EAGAIN only means the buffer is full again; other errors, such as a
                    // closed link, end this connection without raising SIGPIPE.
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 50) > 0 &&
                        ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                        errno != EAGAIN)
                        break;
                }
            }
            ::close(fd);
        }
    }

    int port_;
    int listenFd_;
    // Written by the destructor and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <class F>
std::chrono::milliseconds timed(F f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(ModbusTcpAnswers, FramesOfOtherTransactionsWithoutEndFailThePollLongBeforeItsResponseTimeout)
{
    // The stream is taken for out of step after a few such frames, so the
    // link does not spend its response timeout reading them.
    FloodingPeer flood;
    auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", flood.port());
    removeAllVariable();
    MBItem item(0, 5, false);
    mbtest::addVariable("r", 5);
    driverframe::bindItem(&item, "r");
    MBHolding_Registers group(connection, 1, 3000);
    group.addItem(&item);
    group.setCommand();
    // The second round shows that the first left the link usable: it reconnects if the flood made
    // the connection drop, and must fail just as quickly.
    for (int n = 0; n < 2; ++n) {
        {
            Poco::FastMutex::ScopedLock lock(connection->mutex());
            if (!connection->isConnect()) {
                ASSERT_TRUE(connection->connect());
            }
        }
        const std::chrono::milliseconds took = timed([&] { group.poll(); });
        EXPECT_EQ(mbtest::quality("r"), QUALITY_BAD) << "poll " << n;
        // The limit is a third of the response timeout, so a poll that kept reading foreign frames
        // until its timeout would not pass.
        EXPECT_LT(took.count(), 1000) << "poll " << n << " (response timeout 3000 ms)";
    }
    removeAllVariable();
}

TEST(ModbusTcpAnswers, AnAnswerIsWaitedForUntilItsResponseTimeoutAndNoLonger)
{
    // Cut into one TCP segment per byte, 60 ms apart; or with a length
    // field promising 20 bytes more than ever come; or stopping halfway.
    struct Case {
        const char* answer;
        std::function<std::vector<Send>(const std::string&)> sends;
        bool good;
    } cases[] = {
        {"a byte every 60 ms",
         [](const std::string& a) {
             std::vector<Send> sends;
             // The 11 bytes of the answer leave at 0, 60, up to 600 ms, well inside the 1500 ms
             // timeout. An answer in pieces has to be collected until it is complete, not judged
             // by its first segment.
             for (size_t i = 0; i < a.size(); ++i)
                 sends.push_back({a.substr(i, 1), static_cast<int>(60 * i)});
             return sends;
         },
         true},
        {"length promising more",
         [](const std::string& a) { return std::vector<Send>{{withLength(a, static_cast<int>(a.size()) - 6 + 20)}}; },
         false},
        {"stopping halfway", [](const std::string& a) { return std::vector<Send>{{a.substr(0, a.size() / 2)}}; },
         false},
    };
    for (const Case& c : cases) {
        ModbusTcpPeer peer([&c](const ModbusTcpPeer::Request& r, const std::string& answer) {
            return r.number == 1 ? c.sends(answer) : std::vector<Send>{{answer}};
        });
        // The second case announces 5 + 20 = 25 bytes but sends 5 of them. The third sends 11 / 2
        // = 5 bytes in all, which ends within the length field itself.
        PolledRegister polled(peer, 1500);
        peer.set(0, 42);
        mbtest::Reading r;
        const std::chrono::milliseconds took = timed([&] { r = polled.poll(); });
        EXPECT_EQ(r.quality, c.good ? QUALITY_GOOD : QUALITY_BAD) << c.answer;
        if (c.good) {
            EXPECT_EQ(r.value.convert<int>(), 42) << c.answer;
        }
        // The time includes connecting. The 700 ms above the timeout allow for a slow machine but
        // not for a second full wait.
        EXPECT_LT(took.count(), 2200) << c.answer << " (response timeout 1500 ms)";
        peer.set(0, 43);
        // The register changed from 42 to 43, so an answer put together from leftovers of the
        // first poll would show.
        r = polled.poll();
        EXPECT_EQ(r.quality, QUALITY_GOOD) << c.answer << ", the poll after";
        EXPECT_EQ(r.value.convert<int>(), 43) << c.answer << ", the poll after";
    }
}
