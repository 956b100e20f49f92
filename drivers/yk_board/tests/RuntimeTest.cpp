// End to end: the runtime program with yk-board-driver.so in its driver
// folder, a TALVIK_YK.dri and a TagStore.xml, on a private session bus; the
// board is pymodbus's RTU slave on "/dev/COM2" (a pty, through
// GATEWAY_ROOT). The set-up reaches the board, a scaled analogue input and
// a written analogue output go over D-Bus; without the board, a task at
// PollingRate 0 waits between its attempts to open the line.
#include "testsupport/DeviceRoot.h"
#include "testsupport/ModbusSimulator.h"
#include "testsupport/PtyPair.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;
using Table = testsupport::ModbusSimulator::Table;

namespace {

std::string variable(const std::string& name, int type)
{
    return "<Data><Identifier>0</Identifier><NameId>" + name + "</NameId><Type>" + std::to_string(type) +
           "</Type><Access>2</Access><DefaultValue>0</DefaultValue></Data>";
}

}  // namespace

TEST(YKBoardRuntime, SetsUpTheBoardAndCarriesScaledValuesOverDBus)
{
    // Declared ahead of the runtime process and therefore destroyed after it, so the bus and the
    // line outlive the program that uses them.
    testsupport::SessionBus bus;
    testsupport::PtyPair pty;
    testsupport::DeviceRoot root("COM2", pty.first());
    testsupport::ModbusSimulator board(pty.second(), testsupport::ModbusSimulator::Framing::Rtu, {1});
    // Register 2 belongs to analogue channel 2, set to type 8 below. That type's factor is 1000,
    // so Level should read 12.345.
    board.set(1, Table::InputRegisters, 2, {12345});

    testsupport::RuntimeFolder work;
    work.addPlugin(YK_DRIVER_PATH, "plugin/driver/yk-board-driver.so");
    work.write("project/TagStore.xml", "<DataTable>" + variable("Level", 10) + variable("Valve", 10) + "</DataTable>");
    // The settings name channels 0 to 2 without a gap, so the type block spans registers 256 to
    // 258 and includes the channel that Level reads.
    work.write("project/plugin/driver/TALVIK_YK.dri",
               "<YKBoardDriver><YKBoardTask><TaskID>3</TaskID><PollingRate>50</PollingRate>"
               "<Connecter><ProtocolType>0</ProtocolType><Serial><DeviceName>/dev/COM2</DeviceName></Serial>"
               "</Connecter><ModuleConfig>"
               "<AIChConfig><ChNumber>0</ChNumber><Type>6</Type></AIChConfig>"
               "<AIChConfig><ChNumber>1</ChNumber><Type>6</Type></AIChConfig>"
               "<AIChConfig><ChNumber>2</ChNumber><Type>8</Type></AIChConfig>"
               "</ModuleConfig>"
               "<MBGroup><DataModel>2</DataModel><MBItem><Name>Level</Name><Address>2</Address>"
               "<DataType>5</DataType></MBItem></MBGroup>"
               "<MBGroup><DataModel>3</DataModel><MBItem><Name>Valve</Name><Address>33</Address>"
               "<DataType>5</DataType></MBItem></MBGroup>"
               "</YKBoardTask></YKBoardDriver>");

    testsupport::Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
    testsupport::VariableService service(work);

    testsupport::VariableService::Variant level;
    // The lambda keeps its last reading in level, so the value checked next belongs to the same
    // reading whose quality was 1. On a timeout the runtime's error output is printed.
    ASSERT_TRUE(testsupport::waitFor([&] { return (level = service.read("Level")).quality == 1; }, 60s))
        << testsupport::readFile(work.file("stderr.log"));
    EXPECT_FLOAT_EQ(std::stof(level.value), 12.345f);
    EXPECT_EQ(board.get(1, Table::HoldingRegisters, 256, 3), (std::vector<int>{6, 6, 8}));
    EXPECT_EQ(board.get(1, Table::Coils, 268, 1), std::vector<int>{1});

    EXPECT_TRUE(service.write("Valve", "4.2"));
    // Register 33 is the second analogue output. 4.2 in single precision lies slightly below 4.2,
    // but its product with 1000 rounds to exactly 4200, so cutting off the fraction does not give
    // 4199.
    EXPECT_EQ(board.get(1, Table::HoldingRegisters, 33, 1), std::vector<int>{4200});
    // Valve is polled too: the register just written comes back divided by 1000.
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Valve").quality == 1; }, 30s));
    EXPECT_FLOAT_EQ(std::stof(service.read("Valve").value), 4.2f);

    runtime.signal(SIGTERM);
    // Exit code 0 shows that the program ended in an orderly way on SIGTERM and was not killed by
    // the signal.
    EXPECT_EQ(runtime.wait(60s), 0);
}

TEST(YKBoardRuntime, PollingRate0WithoutTheBoardNeitherSpinsNorFloodsTheLog)
{
    testsupport::SessionBus bus;
    testsupport::TempDir nothing;
    // COM2 leads to a path where no file exists, so each attempt to open the line fails.
    testsupport::DeviceRoot root("COM2", nothing.file("no-such-device"));
    testsupport::RuntimeFolder work;
    work.addPlugin(YK_DRIVER_PATH, "plugin/driver/yk-board-driver.so");
    work.write("project/TagStore.xml", "<DataTable>" + variable("Level", 10) + "</DataTable>");
    work.write("project/plugin/driver/TALVIK_YK.dri",
               "<YKBoardDriver><YKBoardTask><TaskID>3</TaskID><PollingRate>0</PollingRate>"
               "<Connecter><ProtocolType>0</ProtocolType><Serial><DeviceName>/dev/COM2</DeviceName></Serial>"
               "</Connecter><MBGroup><DataModel>2</DataModel><MBItem><Name>Level</Name><Address>2</Address>"
               "<DataType>5</DataType></MBItem></MBGroup></YKBoardTask></YKBoardDriver>");

    testsupport::Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
    testsupport::VariableService service(work);
    // Waits just for the variable to exist, because without a board its quality cannot become
    // good.
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Level").found; }, 60s));
    // Taken once the service answers, so the processor time spent on starting up is not counted.
    const std::chrono::milliseconds before = testsupport::processorTime(runtime.pid());
    std::this_thread::sleep_for(3s);
    const std::chrono::milliseconds used = testsupport::processorTime(runtime.pid()) - before;
    EXPECT_EQ(service.read("Level").quality, 2u);
    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(60s), 0);

    // The limit of 600 ms is a fifth of the interval, which leaves room for a slow machine yet is
    // far below a busy loop.
    EXPECT_LT(used.count(), 600) << "ms of processor time in 3 s";  // a busy loop takes all 3 s
    // Read after the process has ended, so no later message can be missed.
    const std::string log = testsupport::readFile(work.file("stderr.log"));
    size_t reports = 0;
    // Each search resumes one character past the start of the last match, so every occurrence is
    // counted once.
    for (size_t at = log.find("Connection failed"); at != std::string::npos; at = log.find("Connection failed", at + 1))
        ++reports;
    // At least one report proves that opening was tried at all; without it the upper limit would
    // also pass for a task that never ran.
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 8u) << log.substr(0, 2000);
}
