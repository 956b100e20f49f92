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

#include <chrono>
#include <thread>

using mbtest::ModbusTcpPeer;
using Send = ModbusTcpPeer::Send;

namespace {

// A holding-register group of one uint16 item on register 0, over its own
// connection to `peer`, polled the way the task loop polls it.
class PolledRegister {
public:
    PolledRegister(ModbusTcpPeer& peer, unsigned responseTimeoutMs)
        : connection_(std::make_shared<MBTCPConnecter>("127.0.0.1", peer.port())),
          item_(0, 5, false),
          group_(connection_, 1, responseTimeoutMs)
    {
        removeAllVariable();
        mbtest::addVariable("r", 5);
        driverframe::bindItem(&item_, "r");
        group_.addItem(&item_);
        group_.setCommand();
    }
    ~PolledRegister() { removeAllVariable(); }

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
    bool write(int value) { return getVariablePoint("r")->writeItem(value); }

private:
    std::shared_ptr<MBTCPConnecter> connection_;
    MBItem item_;
    MBHolding_Registers group_;
};

std::string withLength(const std::string& answer, int length)
{
    std::string bytes = answer;
    bytes[4] = static_cast<char>(length >> 8);
    bytes[5] = static_cast<char>(length & 0xFF);
    return bytes;
}

}  // namespace

TEST(ModbusTcpAnswers, AnAnswerNotTheRequestsOwnIsNeverTakenAndThePollsAfterItGetTheirOwn)
{
    // The fault hits the second request; the register holds 100 + n at
    // poll n, so an answer taken from another request shows.
    struct Case {
        const char* fault;
        std::function<std::vector<Send>(const ModbusTcpPeer::Request&, const std::string&)> fault2;
        bool faultPollGood;  // the poll of the fault still gets its own answer
        int failedAfter;     // further polls that may fail before all are good
    } cases[] = {
        {"doubled answer", [](auto&, const std::string& a) { return std::vector<Send>{{a + a}}; }, true, 0},
        {"answer sent again later",
         [](auto&, const std::string& a) { return std::vector<Send>{{a}, {a, 30}}; }, true, 0},
        {"foreign transaction first",
         [](const ModbusTcpPeer::Request& r, const std::string& a) {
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
             return std::vector<Send>{{withLength(a + "\x01\x02", static_cast<int>(a.size()) - 6 + 2)}};
         },
         false, 0},
        {"length short of the content",
         [](auto&, const std::string& a) {
             return std::vector<Send>{{withLength(a, static_cast<int>(a.size()) - 6 - 2)}};
         },
         false, 1},
    };
    for (const Case& c : cases) {
        ModbusTcpPeer peer([&c](const ModbusTcpPeer::Request& r, const std::string& answer) {
            return r.number == 2 ? c.fault2(r, answer) : std::vector<Send>{{answer}};
        });
        PolledRegister polled(peer, 300);
        int lastBad = 0;
        for (int n = 1; n <= 8; ++n) {
            peer.set(0, static_cast<uint16_t>(100 + n));
            const mbtest::Reading r = polled.poll();
            if (r.quality == QUALITY_GOOD) {
                EXPECT_EQ(r.value.convert<int>(), 100 + n) << c.fault << ", poll " << n;
            } else {
                lastBad = n;
                EXPECT_EQ(r.quality, QUALITY_BAD) << c.fault << ", poll " << n;
            }
            if (n == 2) {
                EXPECT_EQ(r.quality == QUALITY_GOOD, c.faultPollGood) << c.fault;
            }
        }
        EXPECT_LE(lastBad, 2 + c.failedAfter) << c.fault;
    }
}

TEST(ModbusTcpAnswers, AWriteAnsweredAfterItsTimeoutLeavesNeitherPollsNorWritesBehind)
{
    ModbusTcpPeer peer([](const ModbusTcpPeer::Request& r, const std::string& answer) {
        const bool firstWrite = r.function == 6 && r.address == 0 && answer[11] == 7;
        return std::vector<Send>{{answer, firstWrite ? 450 : 0}, {answer, firstWrite ? 450 : 1}};
    });
    PolledRegister polled(peer, 300);
    peer.set(0, 1);
    ASSERT_EQ(polled.poll().quality, QUALITY_GOOD);
    EXPECT_FALSE(polled.write(7));  // answered at 450 ms: a timeout
    EXPECT_EQ(peer.get(0), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the late answer is sent meanwhile
    for (int n = 0; n < 3; ++n) {
        peer.set(0, static_cast<uint16_t>(20 + n));
        const mbtest::Reading r = polled.poll();
        EXPECT_EQ(r.quality, QUALITY_GOOD) << "poll " << n;
        EXPECT_EQ(r.value.convert<int>(), 20 + n) << "poll " << n;
    }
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
