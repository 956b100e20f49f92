// The serial slave lock-out: the table itself, the policy's use of it, and
// a dead slave on "/dev/COM2" (a pty, through GATEWAY_ROOT) polled once per
// RetryInterval while a live slave on the same line keeps being polled.
#include "ModbusTestSupport.h"
#include "modbuscommon/MBBaseTask.h"
#include "testsupport/DeviceRoot.h"
#include "testsupport/ModbusSimulator.h"
#include "testsupport/PtyPair.h"

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

using Table = testsupport::ModbusSimulator::Table;

// A lock needs a path that is in the table, written in full, and a slave from 1 to 255. Anything
// else is ignored without an error: updating "COM2" or slave 256 leaves nothing behind.
TEST(ModbusLockout, TableKnowsTheSevenSerialDevicesAndSlaves1To255)
{
    EXPECT_EQ(getDevicePaths(), (std::vector<std::string>{"/dev/COM2", "/dev/COM3", "/dev/COM4", "/dev/COM5",
                                                          "/dev/COM6", "/dev/COM7", "/dev/COM8"}));
    ModbusDeviceManager table(getDevicePaths());
    struct Case {
        const char* path;
        int slave;
        bool locks;
    } cases[] = {{"/dev/COM2", 1, true},  {"/dev/COM8", 255, true}, {"/dev/COM2", 0, false},
                 {"/dev/COM2", 256, false}, {"/dev/COM1", 1, false}, {"/dev/COM9", 1, false},
                 {"COM2", 1, false}};
    for (const Case& c : cases) {
        // The timeout was recorded a moment ago, so with an interval of an hour a known slave must
        // still be locked.
        table.update_timeout(c.path, c.slave);
        EXPECT_EQ(table.isLockedOut(c.path, c.slave, 3600), c.locks) << c.path << " " << c.slave;
    }
    EXPECT_FALSE(table.isLockedOut("/dev/COM2", 2, 3600));  // other slaves are not touched
    // Once the interval has passed the slave is unlocked and stays so.
    EXPECT_FALSE(table.isLockedOut("/dev/COM2", 1, 0));
    // Slave 1 was locked by the first row. The call with interval 0 has removed that entry, so
    // asking does change the table: even an interval of an hour finds no lock now.
    EXPECT_FALSE(table.isLockedOut("/dev/COM2", 1, 3600));
}

TEST(ModbusLockout, OnlyAnRtuTimeoutLocksTheSlave)
{
    struct Case {
        int commType;
        int error;
        bool locked;
    } cases[] = {{MB_COMM_RTU, ETIMEDOUT, true},
                 {MB_COMM_ASCII, ETIMEDOUT, false},
                 {MB_COMM_TCP, ETIMEDOUT, false},
                 {MB_COMM_RTU, EMBBADCRC, false},
                 {MB_COMM_RTU, EMBBADSLAVE, false}};
    for (const Case& c : cases) {
        // A new table for each row, as the lock set by the first row would otherwise still be
        // there for the others.
        ModbusDeviceManager table(getDevicePaths());
        auto connection = std::make_shared<MBRTUConnecter>("/dev/COM2", 9600, 'N', 8, 1);
        MBHolding_Registers group(connection, 7, 100);
        // The connection is a serial one in every row; the decision depends on this setting, not
        // on the class of the connection.
        group.setMBCommType(c.commType);
        group.setTimeoutRetryInterval(60);
        group.setDeviceManager(&table);
        {
            Poco::FastMutex::ScopedLock lock(connection->mutex());
            // The error code is passed in directly, so no device is needed and the connection is
            // never opened.
            group.isError(c.error);
        }
        EXPECT_EQ(table.isLockedOut("/dev/COM2", 7, 60), c.locked) << c.commType << " " << c.error;
    }
}

class ModbusLockoutOnLine : public ::testing::TestWithParam<const char*> {};

// Both slaves share one line and one task. On a device the table knows, the silent slave costs a
// timeout once per interval; on another it costs one at every pass.
TEST_P(ModbusLockoutOnLine, DeadSlaveIsAskedOncePerRetryIntervalOnlyOnKnownDevices)
{
    const std::string device = GetParam();
    const bool knownDevice = device == "/dev/COM2";
    constexpr int kRetryIntervalSeconds = 1;
    constexpr int kLivePolls = 30;

    testsupport::PtyPair pty;
    // Drops the leading "/dev/", leaving for example "COM2".
    testsupport::DeviceRoot root(device.substr(5), pty.first());
    testsupport::ModbusSimulator simulator(pty.second(), testsupport::ModbusSimulator::Framing::Rtu, {1, 2});
    simulator.mute(2, true);
    removeAllVariable();
    MBItem live(0, 5, false), dead(0, 5, false);
    mbtest::addVariable("live", 5);
    mbtest::addVariable("dead", 5);
    driverframe::bindItem(&live, "live");
    driverframe::bindItem(&dead, "dead");

    ModbusDeviceManager table(getDevicePaths());
    auto connection = std::make_shared<MBRTUConnecter>(device.c_str(), 9600, 'N', 8, 1);
    // Declared after the table, the connection and the items, so the task is destroyed before what
    // its groups use.
    MBBaseTask task(1, connection, 10);
    for (auto [slave, item] : {std::pair{1, &live}, std::pair{2, &dead}}) {
        auto* group = new MBHolding_Registers(connection, static_cast<unsigned char>(slave), 100);
        group->addItem(item);
        group->setCommand();
        group->setMBCommType(MB_COMM_RTU);
        group->setTimeoutRetryInterval(kRetryIntervalSeconds);
        group->setDeviceManager(&table);
        task.addGroup(group);
    }

    // Taken before the task starts, so the measured time cannot be shorter than the polling and
    // the limit on dead polls is not too strict.
    auto started = std::chrono::steady_clock::now();
    task.run();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return simulator.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS) >= kLivePolls; },
        std::chrono::seconds(60)));
    task.stop();
    auto elapsed = std::chrono::steady_clock::now() - started;

    // Both counts are read after stop(), so they belong to the same run.
    const int livePolls = simulator.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS);
    const int deadPolls = simulator.requestCount(2, MODBUS_FC_READ_HOLDING_REGISTERS);
    EXPECT_EQ(mbtest::quality("live"), QUALITY_GOOD);
    EXPECT_EQ(mbtest::quality("dead"), QUALITY_BAD);
    EXPECT_GE(deadPolls, 1);
    if (knownDevice) {
        const auto intervals = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() /
                               kRetryIntervalSeconds;
        // The first request comes at once and the others an interval apart: in 3.4 seconds there
        // are 3 whole intervals and thus at most 4 requests.
        EXPECT_LE(deadPolls, intervals + 1) << "live " << livePolls;
    } else {
        // The live slave was added first, so a stop in the middle of a pass can leave the dead one
        // a request behind.
        EXPECT_GE(deadPolls, livePolls - 1);  // no lock-out: asked at every pass
    }
    removeAllVariable();
}

// Test names may hold only letters, digits and underscores, so the slashes of the path have to go.
INSTANTIATE_TEST_SUITE_P(Devices, ModbusLockoutOnLine, ::testing::Values("/dev/COM2", "/dev/COM9"),
                         [](const auto& info) { return std::string(info.param).substr(5); });
