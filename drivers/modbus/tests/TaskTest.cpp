// The polling task: groups polled in turn once per pass, a stop that ends
// the pause at once, runs after stops, tasks without transport or without
// groups, and the pace of its reopens when a device answers with garbage.
#include "GroupTestFixture.h"
#include "ModbusTcpPeer.h"
#include "PolledTask.h"
#include "modbuscommon/MBBaseTask.h"
#include "testsupport/PtyPair.h"
#include "testsupport/SilentListener.h"

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

using mbtest::ModbusTcpPeer;
using std::chrono::steady_clock;

namespace {

// The group is the task's from here on.
template <class Group>
Group* taskGroup(MBBaseTask& task, const std::shared_ptr<MBBaseConnecter>& connection, MBItem* item,
                 unsigned char slave = 1)
{
    auto* g = new Group(connection, slave, 2000);
    g->addItem(item);
    g->setCommand();
    task.addGroup(g);
    return g;
}

}  // namespace

using ModbusTask = GroupFixture;

TEST_F(ModbusTask, EachGroupIsPolledOncePerPassInTheOrderAdded)
{
    MBBaseTask task(3, connection_, 5);
    taskGroup<MBHolding_Registers>(task, connection_, item("h", 0, 4));
    taskGroup<MBInput_Registers>(task, connection_, item("i", 0, 4));
    taskGroup<MBCoils>(task, connection_, item("c", 0, 1));
    task.run();
    task.run();  // already running: nothing more
    ASSERT_TRUE(testsupport::waitFor([&] { return simulator_.requestCount(1, MODBUS_FC_READ_COILS) >= 10; }));
    task.stop();
    const int holding = simulator_.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS);
    const int input = simulator_.requestCount(1, MODBUS_FC_READ_INPUT_REGISTERS);
    const int coils = simulator_.requestCount(1, MODBUS_FC_READ_COILS);
    EXPECT_GE(holding, input);
    EXPECT_GE(input, coils);
    EXPECT_LE(holding, coils + 1);
    for (const char* name : {"h", "i", "c"})
        EXPECT_EQ(mbtest::quality(name), QUALITY_GOOD) << name;
    EXPECT_FALSE(linkOpen());  // the loop closes the link when it ends

    // Run again after the stop.
    simulator_.resetCounts();
    task.run();
    ASSERT_TRUE(testsupport::waitFor([&] { return simulator_.requestCount(1, MODBUS_FC_READ_COILS) >= 1; }));
    task.stop();
}

TEST_F(ModbusTask, StopEndsALongPauseAtOnce)
{
    // A negative PollingRate must never become a pause of weeks; even a
    // configured pause of an hour must not hold up the stop.
    MBBaseTask task(1, connection_, 3600 * 1000);
    taskGroup<MBHolding_Registers>(task, connection_, item("h", 0, 4));
    task.run();
    ASSERT_TRUE(testsupport::waitFor([&] { return mbtest::quality("h") == QUALITY_GOOD; }));
    auto before = steady_clock::now();
    task.stop();
    EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS), 1);
}

TEST_F(ModbusTask, PollingRate0PollsBackToBackAndStillStopsAtOnce)
{
    MBBaseTask task(1, connection_, 0);
    taskGroup<MBHolding_Registers>(task, connection_, item("h", 0, 4));
    task.run();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return simulator_.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS) >= 20; }));
    auto before = steady_clock::now();
    task.stop();
    EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(linkOpen());
    EXPECT_EQ(mbtest::quality("h"), QUALITY_GOOD);
}

TEST(ModbusTaskWithoutTransport, ReportsStatus2AtEveryPollAndRefusesWrites)
{
    removeAllVariable();
    auto none = std::make_shared<MBBaseConnecter>();
    MBItem coil(0, 1, false);
    mbtest::addVariable("c", 1);
    driverframe::bindItem(&coil, "c");
    {
        MBBaseTask task(1, none, 5);
        taskGroup<MBCoils>(task, none, &coil);
        EXPECT_FALSE(getVariablePoint("c")->writeItem(true));
        task.run();
        EXPECT_TRUE(testsupport::waitFor([&] { return mbtest::quality("c") == QUALITY_BAD; }));
        task.stop();
    }
    removeAllVariable();
}

TEST_F(ModbusTask, TaskWithoutGroupsWaitsForItsStop)
{
    MBBaseTask task(1, connection_, 0);
    task.run();
    auto before = steady_clock::now();
    task.stop();
    EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS), 0);
}

TEST_F(ModbusTask, DeletingTheTaskUnbindsItsItemsFromTheDeletedGroups)
{
    MBItem* holding = item("h", 0, 4);
    {
        MBBaseTask task(1, connection_, 5);
        taskGroup<MBHolding_Registers>(task, connection_, holding);
        ASSERT_TRUE(getVariablePoint("h")->writeItem(3));
    }
    // The variable still calls the item; the item no longer reaches its
    // group, so the write fails instead of using freed memory.
    EXPECT_FALSE(getVariablePoint("h")->writeItem(4));
    Poco::Dynamic::Var value;
    EXPECT_FALSE(holding->read(value));
}

TEST(ModbusTaskUnreachable, PollingRate0TriesToOpenOncePerResponseTimeoutAndPollsAtOnceWhenItOpens)
{
    removeAllVariable();
    const int port = testsupport::freeLoopbackPort();  // refused until the peer below listens
    auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", port);
    std::vector<std::string> messages;
    std::mutex messagesMutex;
    MBItem value(0, 5, false);
    mbtest::addVariable("v", 5);
    driverframe::bindItem(&value, "v");
    {
        MBBaseTask task(1, connection, 0);
        connection->setMessageFunction([&](const char* text) {
            std::lock_guard<std::mutex> lock(messagesMutex);
            messages.emplace_back(text);
        });
        auto* group = new MBHolding_Registers(connection, 1, 200);
        group->addItem(&value);
        group->setCommand();
        task.addGroup(group);
        task.run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(mbtest::quality("v"), QUALITY_BAD);

        mbtest::ModbusTcpPeer peer({}, port);
        peer.set(0, 9);
        const auto back = steady_clock::now();
        ASSERT_TRUE(testsupport::waitFor([&] { return mbtest::quality("v") == QUALITY_GOOD; }));
        EXPECT_LT(steady_clock::now() - back, std::chrono::milliseconds(600));
        // Back to back once it answers.
        ASSERT_TRUE(testsupport::waitFor([&] { return peer.requests() >= 200; }, std::chrono::seconds(5)));
        task.stop();
    }
    // 1 s at one attempt per 200 ms: the first report, then how many were
    // held back, told when the link opened.
    std::lock_guard<std::mutex> lock(messagesMutex);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], std::string("127.0.0.1 Connection failed: ") + modbus_strerror(ECONNREFUSED) + "\n");
    unsigned heldBack = 0;
    ASSERT_EQ(std::sscanf(messages[1].c_str(), "127.0.0.1 Connection failed %u more times", &heldBack), 1)
        << messages[1];
    EXPECT_GE(heldBack, 3u);
    EXPECT_LE(heldBack, 6u);
    removeAllVariable();
}

TEST(ModbusTaskStop, CutsShortARequestThatWaitsWhateverItsResponseTimeout)
{
    // ResponseTimeout 20 s: the request waits for the handshake (SYNs
    // dropped), for an answer that never comes (TCP, serial), or for the
    // rest of a frame.
    testsupport::SilentListener dropsSyns(true);
    testsupport::SilentListener neverAnswers(false);
    ModbusTcpPeer halfAnswer([](const ModbusTcpPeer::Request&, const std::string& answer) {
        return std::vector<ModbusTcpPeer::Send>{{answer.substr(0, 9)}};
    });
    testsupport::PtyPair rtuLine;
    testsupport::PtyPair asciiLine;
    struct Case {
        const char* link;
        std::shared_ptr<MBBaseConnecter> connection;
    } cases[] = {
        {"TCP handshake", std::make_shared<MBTCPConnecter>("127.0.0.1", dropsSyns.port())},
        {"TCP answer", std::make_shared<MBTCPConnecter>("127.0.0.1", neverAnswers.port())},
        {"TCP rest of the answer", std::make_shared<MBTCPConnecter>("127.0.0.1", halfAnswer.port())},
        {"RTU answer", std::make_shared<MBRTUConnecter>(rtuLine.first().c_str(), 19200, 'N', 8, 1)},
        {"ASCII answer", std::make_shared<MBASCIIConnecter>(asciiLine.first().c_str(), 19200, 'N', 8, 1)},
    };
    removeAllVariable();
    std::vector<std::unique_ptr<MBItem>> items;  // outlive their variables
    for (const Case& c : cases) {
        items.push_back(std::make_unique<MBItem>(0, 5, false));
        MBItem& value = *items.back();
        mbtest::addVariable(c.link, 5);
        driverframe::bindItem(&value, c.link);
        MBBaseTask task(1, c.connection, 100);
        auto* group = new MBHolding_Registers(c.connection, 1, 20000);
        group->addItem(&value);
        group->setCommand();
        task.addGroup(group);
        {
            // The first open comes before any request of the group sets
            // the timeout: give the handshake the same 20 s.
            Poco::FastMutex::ScopedLock lock(c.connection->mutex());
            c.connection->setTimeout(20000);
        }
        task.run();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto before = steady_clock::now();
        task.stop();
        EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(1)) << c.link;
        EXPECT_EQ(mbtest::quality(c.link), QUALITY_UNCERTAIN) << c.link << ": no answer, no failure";
    }
    removeAllVariable();
}

namespace {

double processCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

using Garbage = std::function<std::vector<ModbusTcpPeer::Send>(const ModbusTcpPeer::Request&, const std::string&)>;

// A Modbus TCP device that answers every request per its garbage until it
// is told to answer correctly, polled by its own task.
class GarbledDevice {
public:
    GarbledDevice(const std::string& variable, Garbage garbage, unsigned responseTimeoutMs)
        : peer_([this, garbage](const ModbusTcpPeer::Request& request, const std::string& answer) {
              if (garbled_)
                  return garbage(request, answer);
              return std::vector<ModbusTcpPeer::Send>{{answer}};
          }),
          task_(std::make_shared<MBTCPConnecter>("127.0.0.1", peer_.port()), variable, responseTimeoutMs)
    {
    }

    void answerCorrectly() { garbled_ = false; }
    ModbusTcpPeer& peer() { return peer_; }
    mbtest::PolledTask& task() { return task_; }

private:
    std::atomic<bool> garbled_{true};
    ModbusTcpPeer peer_;
    mbtest::PolledTask task_;
};

std::vector<ModbusTcpPeer::Send> sends(const std::string& bytes)
{
    return {{bytes}};
}

// The answer's unit id and PDU.
mbtest::Bytes aduOf(const std::string& answer)
{
    return mbtest::bytes(answer.substr(6));
}

// A frame whose MBAP length is 0.
Garbage lengthZero()
{
    return [](const ModbusTcpPeer::Request& r, const std::string&) {
        return sends(ModbusTcpPeer::frame(r.transaction, {1, 3}, 0));
    };
}

}  // namespace

TEST(ModbusTaskGarbledAnswers, ALinkDroppedForAFaultIsReopenedAtTheOpenPaceAndPolledBackToBackOnceAnswersAreRight)
{
    using Request = ModbusTcpPeer::Request;
    // ResponseTimeout 200 ms: the link opens at most once per 200 ms.
    constexpr unsigned kTimeoutMs = 200;
    constexpr auto kWindow = std::chrono::seconds(3);
    struct Case {
        const char* fault;
        int error;
        Garbage garbage;
    } cases[] = {
        {"MBAP length 0", EPROTO, lengthZero()},
        {"MBAP length 255", EPROTO,
         [](const Request& r, const std::string& answer) {
             return sends(ModbusTcpPeer::frame(r.transaction, aduOf(answer), 255));
         }},
        {"protocol id 1", EPROTO,
         [](const Request&, std::string answer) {
             answer[3] = 1;
             return sends(answer);
         }},
        {"17 frames of other transactions", EPROTO,
         [](const Request& r, const std::string& answer) {
             std::string frames;
             for (int i = 1; i <= 17; ++i)
                 frames += ModbusTcpPeer::frame(static_cast<uint16_t>(r.transaction + i), aduOf(answer));
             return sends(frames);
         }},
        {"answer of another unit", EMBBADSLAVE,
         [](const Request&, std::string answer) {
             answer[6] = 9;
             return sends(answer);
         }},
        {"connection closed", ECONNRESET,
         [](const Request&, const std::string&) { return std::vector<ModbusTcpPeer::Send>{{"", 0, true}}; }},
    };
    removeAllVariable();
    {
        std::vector<std::unique_ptr<GarbledDevice>> devices;
        for (const Case& c : cases)
            devices.push_back(std::make_unique<GarbledDevice>(c.fault, c.garbage, kTimeoutMs));
        const double cpuBefore = processCpuSeconds();
        for (auto& device : devices)
            device->task().run();
        std::this_thread::sleep_for(kWindow);
        const double cpu = processCpuSeconds() - cpuBefore;
        for (size_t i = 0; i < devices.size(); ++i) {
            SCOPED_TRACE(cases[i].fault);
            GarbledDevice& device = *devices[i];
            const int connections = device.peer().connections();
            EXPECT_GE(connections, 5);
            EXPECT_LE(connections, kWindow / std::chrono::milliseconds(kTimeoutMs) + 3);
            EXPECT_EQ(device.task().quality(), QUALITY_BAD);
            mbtest::expectDropReports(device.task().messages(), "127.0.0.1", cases[i].error);
        }
        // Six tasks and their peers, where one looping task alone would
        // take a core.
        EXPECT_LT(cpu, 0.3) << "CPU seconds in " << kWindow.count() << " s";

        // Right answers again: the link is back within the pace and polled
        // back to back on one connection.
        const auto turnedGood = steady_clock::now();
        for (auto& device : devices)
            device->answerCorrectly();
        for (size_t i = 0; i < devices.size(); ++i) {
            SCOPED_TRACE(cases[i].fault);
            GarbledDevice& device = *devices[i];
            ASSERT_TRUE(testsupport::waitFor([&] { return device.task().quality() == QUALITY_GOOD; }));
            EXPECT_LT(steady_clock::now() - turnedGood, std::chrono::milliseconds(kTimeoutMs + 800));
            const int connections = device.peer().connections();
            const int requests = device.peer().requests();
            EXPECT_TRUE(testsupport::waitFor([&] { return device.peer().requests() >= requests + 200; },
                                             std::chrono::seconds(5)));
            EXPECT_EQ(device.peer().connections(), connections);
            // The drops held back are told once the device answers.
            mbtest::expectHeldBackDropsTold(device.task().messages(), "127.0.0.1", 3);
        }
    }
    removeAllVariable();
}

TEST(ModbusTaskGarbledAnswers, StopCutsTheWaitForTheReopenShort)
{
    removeAllVariable();
    {
        // ResponseTimeout 5 s: after the first garbled answer the link
        // stays closed for 5 s.
        GarbledDevice device("v", lengthZero(), 5000);
        device.task().run();
        ASSERT_TRUE(testsupport::waitFor([&] { return device.task().quality() == QUALITY_BAD; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto before = steady_clock::now();
        device.task().stop();
        EXPECT_LT(steady_clock::now() - before, std::chrono::milliseconds(500));
        EXPECT_EQ(device.peer().connections(), 1);
    }
    removeAllVariable();
}

TEST(ModbusTaskGarbledAnswers, ALinkOpenLongerThanThePaceIsOpenedAgainAtOnceAfterAFault)
{
    removeAllVariable();
    {
        std::atomic<bool> garbleNext{false};
        ModbusTcpPeer peer([&](const ModbusTcpPeer::Request& request, const std::string& answer) {
            return garbleNext.exchange(false) ? lengthZero()(request, answer) : sends(answer);
        });
        // ResponseTimeout 1 s: a link dropped within 1 s of its opening
        // waits for the rest of that second.
        mbtest::PolledTask task(std::make_shared<MBTCPConnecter>("127.0.0.1", peer.port()), "v", 1000);
        task.run();
        ASSERT_TRUE(testsupport::waitFor([&] { return task.quality() == QUALITY_GOOD; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        garbleNext = true;
        const auto garbled = steady_clock::now();
        ASSERT_TRUE(testsupport::waitFor([&] { return peer.connections() == 2; }));
        EXPECT_LT(steady_clock::now() - garbled, std::chrono::milliseconds(300));
        const int requests = peer.requests();
        EXPECT_TRUE(testsupport::waitFor([&] { return peer.requests() >= requests + 200; }, std::chrono::seconds(5)));
        EXPECT_EQ(task.quality(), QUALITY_GOOD);
        EXPECT_EQ(peer.connections(), 2);
    }
    removeAllVariable();
}

TEST(ModbusTaskGarbledAnswers, AGroupWhoseAnswersDropTheLinkDoesNotSlowTheOtherGroupsOfItsTask)
{
    // One device, two groups: register 0 is answered, register 50 gets the
    // answer of another unit. ResponseTimeout 1 s, PollingRate 0: the
    // faulty group is polled (and the link dropped) about once a second,
    // the good one back to back on the links opened meanwhile.
    removeAllVariable();
    {
        ModbusTcpPeer peer([](const ModbusTcpPeer::Request& request, std::string answer) {
            if (request.address == 50)
                answer[6] = 9;
            return sends(answer);
        });
        auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", peer.port());
        MBItem good(0, 5, false), faulty(50, 5, false);
        mbtest::addVariable("good", 5);
        mbtest::addVariable("faulty", 5);
        driverframe::bindItem(&good, "good");
        driverframe::bindItem(&faulty, "faulty");
        MBBaseTask task(1, connection, 0);
        for (MBItem* item : {&faulty, &good}) {
            auto* group = new MBHolding_Registers(connection, 1, 1000);
            group->addItem(item);
            group->setCommand();
            task.addGroup(group);
        }
        task.run();
        ASSERT_TRUE(testsupport::waitFor([] { return mbtest::quality("good") == QUALITY_GOOD; }));
        const int requests = peer.requests();
        const int connections = peer.connections();
        EXPECT_TRUE(testsupport::waitFor([&] { return peer.requests() >= requests + 200; }, std::chrono::seconds(2)));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_LE(peer.connections() - connections, 5);
        EXPECT_EQ(mbtest::quality("faulty"), QUALITY_BAD);
        EXPECT_EQ(mbtest::quality("good"), QUALITY_GOOD);
        task.stop();
    }
    removeAllVariable();
}

TEST(ModbusTaskGarbledAnswers, ADeviceAlternatingGoodAndGarbledAnswersIsReconnectedAtTheOpenPace)
{
    // Every other answer cannot be framed: each link carries one answer
    // before it is dropped, and is still opened no more than once per
    // ResponseTimeout (200 ms).
    removeAllVariable();
    {
        std::atomic<bool> garbleNext{false};
        ModbusTcpPeer peer([&](const ModbusTcpPeer::Request& request, const std::string& answer) {
            return garbleNext.exchange(!garbleNext) ? lengthZero()(request, answer) : sends(answer);
        });
        mbtest::PolledTask task(std::make_shared<MBTCPConnecter>("127.0.0.1", peer.port()), "v", 200);
        task.run();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        task.stop();
        EXPECT_GE(peer.connections(), 5);
        EXPECT_LE(peer.connections(), 2000 / 200 + 2);
        EXPECT_LE(peer.requests(), 2 * peer.connections());
    }
    removeAllVariable();
}
