// RTU and ASCII connections on a pty pair: polls and writes against
// pymodbus's serial slave, the restore that drops stale bytes, late answers
// kept away from the next request, and the pace of reopens after answers
// that drop the link.
#include "ModbusTestSupport.h"
#include "PolledTask.h"
#include "modbuscommon/AsciiFrame.h"
#include "modbuscommon/MBBaseTask.h"
#include "modbuscommon/MBGroup.h"
#include "testsupport/DeviceRoot.h"
#include "testsupport/ModbusSimulator.h"
#include "testsupport/PtyPair.h"
#include "testsupport/ScriptedPeer.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using Framing = testsupport::ModbusSimulator::Framing;
using Table = testsupport::ModbusSimulator::Table;

namespace {

std::shared_ptr<MBBaseConnecter> serialConnection(Framing framing, const std::string& device)
{
    if (framing == Framing::Rtu)
        return std::make_shared<MBRTUConnecter>(device.c_str(), 9600, 'N', 8, 1);
    return std::make_shared<MBASCIIConnecter>(device.c_str(), 9600, 'N', 8, 1);
}

bool open(MBBaseConnecter& connection)
{
    Poco::FastMutex::ScopedLock lock(connection.mutex());
    return connection.isConnect() || connection.connect();
}

// The ADU (slave, PDU) of a request as it came over the line, or empty.
mbtest::Bytes requestAdu(Framing framing, const std::string& request)
{
    if (framing == Framing::Rtu)
        return request.size() >= 8 ? mbtest::bytes(request.substr(0, 6)) : mbtest::Bytes{};
    const size_t start = request.find(':');
    const size_t end = request.find("\r\n", start);
    mbtest::Bytes adu;
    if (start == std::string::npos || end == std::string::npos ||
        modbusascii::decodeFrame(request.substr(start + 1, end - start - 1), adu) != 0)
        return {};
    return adu;
}

std::string serialFrame(Framing framing, const mbtest::Bytes& adu)
{
    return framing == Framing::Rtu ? mbtest::rtuFrame(adu) : modbusascii::encodeFrame(adu);
}

class ModbusSerial : public ::testing::TestWithParam<Framing> {
protected:
    void SetUp() override { removeAllVariable(); }
    void TearDown() override { removeAllVariable(); }
};

}  // namespace

TEST_P(ModbusSerial, PollsAndWritesASerialSlave)
{
    testsupport::PtyPair pty;
    testsupport::ModbusSimulator simulator(pty.second(), GetParam(), {1, 2});
    simulator.set(2, Table::HoldingRegisters, 20, {0x5678, 0x1234, 0xFFFF});
    auto connection = serialConnection(GetParam(), pty.first());
    ASSERT_TRUE(open(*connection));

    MBItem wide(20, 7, false), narrow(22, 4, false);
    mbtest::addVariable("wide", 7);
    mbtest::addVariable("narrow", 4);
    driverframe::bindItem(&wide, "wide");
    driverframe::bindItem(&narrow, "narrow");
    MBHolding_Registers group(connection, 2, 2000);
    group.addItem(&narrow);
    group.addItem(&wide);
    group.setCommand();

    simulator.resetCounts();
    group.poll();
    group.poll();
    EXPECT_EQ(simulator.requestCount(2, MODBUS_FC_READ_HOLDING_REGISTERS), 2);
    EXPECT_EQ(mbtest::reading("wide").value.convert<Poco::UInt64>(), 0x12345678u);
    EXPECT_EQ(mbtest::reading("narrow").value.convert<int>(), -1);

    EXPECT_TRUE(getVariablePoint("narrow")->writeItem(-3));
    EXPECT_TRUE(getVariablePoint("wide")->writeItem(std::string("305419897")));
    EXPECT_EQ(simulator.get(2, Table::HoldingRegisters, 20, 3), (std::vector<int>{0x5679, 0x1234, 0xFFFD}));
    EXPECT_EQ(simulator.requestCount(1, MODBUS_FC_WRITE_MULTIPLE_REGISTERS), 0);
}

TEST_P(ModbusSerial, RestoreDropsBytesTheLineStillHolds)
{
    testsupport::PtyPair pty;
    auto frame = [](const mbtest::Bytes& adu) { return serialFrame(GetParam(), adu); };
    std::atomic<int> value{1};
    // Each answer is followed by a stale copy with another value, as a
    // late answer would leave it on the line.
    testsupport::ScriptedPeer slave(pty.second(), [&](const std::string&) {
        int v = value++;
        return testsupport::PeerReply{frame({1, 3, 2, 0, static_cast<uint8_t>(v)}) +
                                      frame({1, 3, 2, 0, static_cast<uint8_t>(100 + v)})};
    });
    auto connection = serialConnection(GetParam(), pty.first());
    ASSERT_TRUE(open(*connection));
    MBItem item(0, 5, false);
    mbtest::addVariable("v", 5);
    driverframe::bindItem(&item, "v");
    MBHolding_Registers group(connection, 1, 2000);
    group.addItem(&item);
    group.setCommand();

    group.poll();
    EXPECT_EQ(mbtest::reading("v").value.convert<int>(), 1);
    {
        Poco::FastMutex::ScopedLock lock(connection->mutex());
        connection->restore();
        EXPECT_FALSE(connection->isConnect());
    }
    ASSERT_TRUE(open(*connection));
    group.poll();
    mbtest::Reading r = mbtest::reading("v");
    EXPECT_EQ(r.quality, QUALITY_GOOD);
    EXPECT_EQ(r.value.convert<int>(), 2);  // not the stale 101
}

TEST(ModbusSerialConnection, RefusedParametersNeverOpenAndAreReported)
{
    MBRTUConnecter noDevice("", 9600, 'N', 8, 1);
    MBASCIIConnecter badParity("/dev/null", 9600, 'X', 8, 1);
    for (MBBaseConnecter* connection : std::initializer_list<MBBaseConnecter*>{&noDevice, &badParity}) {
        int reports = 0;
        connection->setMessageFunction([&](const char*) { ++reports; });
        EXPECT_FALSE(open(*connection));
        EXPECT_FALSE(open(*connection));
        EXPECT_EQ(reports, 1);  // the same failure again within a second is held back
    }
    EXPECT_EQ(badParity.getConnecteName(), "/dev/null");
}

TEST_P(ModbusSerial, FaultyAnswersGiveStatus2AndTheNextPollRecovers)
{
    auto frame = [](const mbtest::Bytes& adu) { return serialFrame(GetParam(), adu); };
    const std::string good = frame({1, 3, 2, 0, 5});
    std::string badChecksum = good;
    badChecksum[badChecksum.size() - 3] ^= 0x01;
    struct Case {
        const char* fault;
        std::string answer;
        int linkKept;  // 1 kept, 0 restored, -1 either
    } cases[] = {
        {"bad checksum", badChecksum, 1},
        {"exception 2", frame({1, 0x83, 2}), 1},
        {"silence", "", 0},
        {"truncated", good.substr(0, 3), 0},
        {"other slave", frame({2, 3, 2, 0, 5}), -1},
        {"garbage", std::string("\xAA\x55\x00\xFF\x13\x37", 6), -1},
    };
    testsupport::PtyPair pty;
    std::mutex mutex;
    std::string answer;
    testsupport::ScriptedPeer slave(pty.second(), [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        return testsupport::PeerReply{answer};
    });
    auto connection = serialConnection(GetParam(), pty.first());
    MBItem item(0, 5, false);
    mbtest::addVariable("v", 5);
    driverframe::bindItem(&item, "v");
    MBHolding_Registers group(connection, 1, 300);
    group.addItem(&item);
    group.setCommand();
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = c.answer;
        }
        ASSERT_TRUE(open(*connection));
        group.poll();
        EXPECT_EQ(mbtest::quality("v"), QUALITY_BAD) << c.fault;
        if (c.linkKept >= 0) {
            Poco::FastMutex::ScopedLock lock(connection->mutex());
            EXPECT_EQ(connection->isConnect(), c.linkKept == 1) << c.fault;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = good;
        }
        // Whatever the fault left on the line is gone after a restore.
        {
            Poco::FastMutex::ScopedLock lock(connection->mutex());
            connection->restore();
        }
        ASSERT_TRUE(open(*connection));
        group.poll();
        EXPECT_EQ(mbtest::quality("v"), QUALITY_GOOD) << c.fault;
    }
}

TEST(ModbusSerialSlaveAddress, AnAddressTheLineRefusesIsNeverPolledAsAnotherSlave)
{
    // Serial lines address slaves 1 to 247; libmodbus refuses to select 250
    // and would keep addressing the slave selected before.
    removeAllVariable();
    testsupport::PtyPair pty;
    testsupport::ModbusSimulator simulator(pty.second(), Framing::Rtu, {1});
    simulator.set(1, Table::HoldingRegisters, 0, {11});
    auto connection = serialConnection(Framing::Rtu, pty.first());
    ASSERT_TRUE(open(*connection));
    MBItem one(0, 5, false), reserved(0, 5, false);
    mbtest::addVariable("one", 5);
    mbtest::addVariable("reserved", 5);
    driverframe::bindItem(&one, "one");
    driverframe::bindItem(&reserved, "reserved");
    MBHolding_Registers slave1(connection, 1, 2000), slave250(connection, 250, 2000);
    slave1.addItem(&one);
    slave1.setCommand();
    slave250.addItem(&reserved);
    slave250.setCommand();

    slave1.poll();
    ASSERT_TRUE(open(*connection));
    slave250.poll();
    EXPECT_EQ(mbtest::quality("one"), QUALITY_GOOD);
    EXPECT_EQ(mbtest::quality("reserved"), QUALITY_BAD);
    EXPECT_EQ(simulator.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS), 1);
    EXPECT_FALSE(getVariablePoint("reserved")->writeItem(1));
    EXPECT_EQ(simulator.requestCount(1, MODBUS_FC_WRITE_SINGLE_REGISTER), 0);
    removeAllVariable();
}

namespace {

// A slave whose register value is its address, answering each read of
// holding registers after `delayMs` (it takes a request as whole after
// 30 ms of silence).
testsupport::PeerReply addressAnswer(Framing framing, const std::string& request, int delayMs)
{
    const mbtest::Bytes adu = requestAdu(framing, request);
    if (adu.size() != 6 || adu[1] != MODBUS_FC_READ_HOLDING_REGISTERS)
        return testsupport::PeerReply{};
    const uint16_t address = static_cast<uint16_t>(adu[2] << 8 | adu[3]);
    const int count = adu[4] << 8 | adu[5];
    std::vector<uint16_t> words;
    for (int i = 0; i < count; ++i)
        words.push_back(static_cast<uint16_t>(address + i));
    mbtest::Bytes answer{adu[0]};
    for (uint8_t byte : mbtest::readRegistersPdu(MODBUS_FC_READ_HOLDING_REGISTERS, words))
        answer.push_back(byte);
    return testsupport::PeerReply{serialFrame(framing, answer), delayMs};
}

}  // namespace

TEST_P(ModbusSerial, ALateAnswerNeverReachesTheVariableOfTheNextRequest)
{
    // Two groups on slave 1 (address 7 -> x, 100 -> y), response timeout
    // 300 ms, the slave answering late: the late answer comes either while
    // the task pauses, or after the other group's request has gone out
    // (timeout 300 + pause 50, answer at 450).
    struct Case {
        const char* when;
        int delayMs;
        unsigned pollingRateMs;
    } cases[] = {
        {"before the next request", 320, 200},
        {"after the next request went out", 450, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        removeAllVariable();
        testsupport::PtyPair pty;
        testsupport::DeviceRoot root("ttyS9", pty.first());
        std::atomic<int> delayMs{c.delayMs};
        testsupport::ScriptedPeer slave(
            pty.second(), [&](const std::string& request) { return addressAnswer(GetParam(), request, delayMs); });
        MBItem x(7, 5, false), y(100, 5, false);
        mbtest::addVariable("x", 5);
        mbtest::addVariable("y", 5);
        driverframe::bindItem(&x, "x");
        driverframe::bindItem(&y, "y");
        auto connection = serialConnection(GetParam(), "/dev/ttyS9");
        MBBaseTask task(1, connection, c.pollingRateMs);
        for (MBItem* item : {&x, &y}) {
            auto* group = new MBHolding_Registers(connection, 1, 300);
            group->addItem(item);
            group->setCommand();
            task.addGroup(group);
        }
        task.run();
        // Whatever quality the variables have, a good one never comes with
        // the other request's value.
        int wrong = 0;
        auto sample = [&] {
            for (const auto& [name, expected] : {std::pair<const char*, int>{"x", 7}, {"y", 100}}) {
                mbtest::Reading r = mbtest::reading(name);
                if (r.quality == QUALITY_GOOD && r.value.convert<int>() != expected)
                    ++wrong;
            }
        };
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3) ||
               (slave.requests() < 5 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_GE(slave.requests(), 5);
        // Once the slave answers in time both variables read their own
        // values.
        delayMs = 0;
        EXPECT_TRUE(testsupport::waitFor([&] {
            sample();
            return mbtest::quality("x") == QUALITY_GOOD && mbtest::quality("y") == QUALITY_GOOD;
        }));
        task.stop();
        sample();
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(mbtest::reading("x").value.convert<int>(), 7);
        EXPECT_EQ(mbtest::reading("y").value.convert<int>(), 100);
    }
}

TEST_P(ModbusSerial, StopCutsShortTheWaitForAQuietLine)
{
    // A silent slave and a 1 s response timeout: after the first request
    // times out, the next one first waits a second for the line to stay
    // quiet. A stop in the middle of that wait ends the task at once,
    // without the request going out.
    testsupport::PtyPair pty;
    testsupport::ScriptedPeer slave(pty.second(), [](const std::string&) { return testsupport::PeerReply{}; });
    MBItem item(0, 5, false);
    mbtest::addVariable("v", 5);
    driverframe::bindItem(&item, "v");
    auto connection = serialConnection(GetParam(), pty.first());
    MBBaseTask task(1, connection, 0);
    auto* group = new MBHolding_Registers(connection, 1, 1000);
    group->addItem(&item);
    group->setCommand();
    task.addGroup(group);
    task.run();
    ASSERT_TRUE(testsupport::waitFor([&] { return slave.requests() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(slave.requests(), 1);
    const auto stopAsked = std::chrono::steady_clock::now();
    task.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::milliseconds(300));
    EXPECT_EQ(slave.requests(), 1);
}

TEST_P(ModbusSerial, ALineThatNeverFallsQuietHoldsTheNextRequestBackForABoundedTime)
{
    // After a request without an answer, a line that keeps carrying a byte
    // every 40 ms never stays quiet for the 200 ms response timeout: the
    // next request waits, then goes out after four timeouts' worth.
    testsupport::PtyPair pty;
    const int peer = ::open(pty.second().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer, 0);
    termios tios{};
    ::tcgetattr(peer, &tios);
    ::cfmakeraw(&tios);
    ::tcsetattr(peer, TCSANOW, &tios);
    auto drain = [peer] {
        char buffer[256];
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;)
            total += n;
        return total;
    };
    MBItem item(0, 5, false);
    mbtest::addVariable("v", 5);
    driverframe::bindItem(&item, "v");
    auto connection = serialConnection(GetParam(), pty.first());
    MBHolding_Registers group(connection, 1, 200);
    group.addItem(&item);
    group.setCommand();
    ASSERT_TRUE(open(*connection));
    group.poll();  // unanswered
    ASSERT_EQ(mbtest::quality("v"), QUALITY_BAD);
    ASSERT_TRUE(open(*connection));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drain();

    const auto start = std::chrono::steady_clock::now();
    std::thread poll([&] { group.poll(); });
    auto sentAfter = std::chrono::milliseconds::max();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        if (drain() > 0) {
            sentAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            break;
        }
        const char noise = 0;
        ASSERT_EQ(::write(peer, &noise, 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    poll.join();
    ::close(peer);
    EXPECT_GE(sentAfter.count(), 700);
    EXPECT_LT(sentAfter.count(), 1300);
    EXPECT_EQ(mbtest::quality("v"), QUALITY_BAD);
}

INSTANTIATE_TEST_SUITE_P(RtuAndAscii, ModbusSerial, ::testing::Values(Framing::Rtu, Framing::Ascii),
                         [](const auto& info) { return info.param == Framing::Rtu ? "Rtu" : "Ascii"; });

namespace {

// Counts the opens of a device file. Closes are watched too: the kernel
// merges an event with the one before it while neither has been read.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
            throw std::runtime_error("cannot watch " + path);
    }
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    int opens()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (const char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_OPEN)
                    ++opens_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens_;
    }

private:
    int fd_;
    int opens_ = 0;
};

// A slave on `device` that answers every request at once (ScriptedPeer
// waits for the line to fall quiet first): with the answer of slave 2
// until told to answer as slave 1 (register value 5).
class QuickSlave {
public:
    QuickSlave(Framing framing, const std::string& device)
        : framing_(framing), fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + device);
        termios tios{};
        ::tcgetattr(fd_, &tios);
        ::cfmakeraw(&tios);
        ::tcsetattr(fd_, TCSANOW, &tios);
        thread_ = std::thread([this] { serve(); });
    }
    ~QuickSlave()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    QuickSlave(const QuickSlave&) = delete;
    QuickSlave& operator=(const QuickSlave&) = delete;

    void answerCorrectly() { garbled_ = false; }
    int requests() const { return requests_; }

private:
    void serve()
    {
        std::string input;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            char buffer[256];
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0)
                input.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = requestEnd(input)) > 0;) {
                input.erase(0, end);
                ++requests_;
                const std::string answer = serialFrame(framing_, {garbled_ ? uint8_t{2} : uint8_t{1}, 3, 2, 0, 5});
                if (::write(fd_, answer.data(), answer.size()) < 0)
                    return;
            }
        }
    }

    // Where the first request in `input` ends, or 0. A read of holding
    // registers: 8 bytes on RTU, a line on ASCII.
    size_t requestEnd(const std::string& input) const
    {
        if (framing_ == Framing::Rtu)
            return input.size() >= 8 ? 8 : 0;
        const size_t lineEnd = input.find('\n');
        return lineEnd == std::string::npos ? 0 : lineEnd + 1;
    }

    const Framing framing_;
    const int fd_;
    std::atomic<bool> garbled_{true};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace

TEST_P(ModbusSerial, AnAnswerOfAnotherSlaveReopensThePortNoSoonerThanAFailedOpenWouldBeRetried)
{
    // ResponseTimeout 30 ms: the port opens at most once per 100 ms, where
    // the wait for a quiet line alone would let it open every 30 ms.
    constexpr auto kWindow = std::chrono::seconds(3);
    testsupport::PtyPair pty;
    OpenCounter counter(pty.first());
    QuickSlave slave(GetParam(), pty.second());
    const std::string name = pty.first();
    {
        mbtest::PolledTask task(serialConnection(GetParam(), name), "v", 30);
        task.run();
        std::this_thread::sleep_for(kWindow);
        const int opens = counter.opens();
        EXPECT_GE(opens, 5);
        EXPECT_LE(opens, kWindow / std::chrono::milliseconds(100) + 3);
        EXPECT_EQ(task.quality(), QUALITY_BAD);
        mbtest::expectDropReports(task.messages(), name, EMBBADSLAVE);

        // The slave's own answers again: polled back to back on one open.
        slave.answerCorrectly();
        ASSERT_TRUE(testsupport::waitFor([&] { return task.quality() == QUALITY_GOOD; }));
        const int opened = counter.opens();
        const int requests = slave.requests();
        EXPECT_TRUE(testsupport::waitFor([&] { return slave.requests() >= requests + 100; }, std::chrono::seconds(5)));
        EXPECT_EQ(counter.opens(), opened);
        mbtest::expectHeldBackDropsTold(task.messages(), name, 3);
    }
}
