// yk-board-driver.so loaded by name the way the runtime loads it: entry
// points, TALVIK_YK.dri (defaults, odd and malformed files) and a board on
// "/dev/COM2" (a pty, through GATEWAY_ROOT) set up, polled and written.
#include "ModbusTestSupport.h"
#include "plugin_abi/DriverEntryPoints.h"
#include "testsupport/DeviceRoot.h"
#include "testsupport/ModbusSimulator.h"
#include "testsupport/PtyPair.h"

#include <dlfcn.h>
#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using Table = testsupport::ModbusSimulator::Table;
using Framing = testsupport::ModbusSimulator::Framing;
using V = std::vector<int>;

namespace {

void* plugin()
{
    // The initializer runs once, so all tests share one loaded plug-in along with its globals. If
    // loading throws, the static stays uninitialized and the next call tries again.
    static void* handle = [] {
        void* h = ::dlopen(YK_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            throw std::runtime_error(::dlerror());
        return h;
    }();
    return handle;
}

// The entry point or global `name` of the plug-in, as a `T`.
template <class T>
T entry(const char* name)
{
    // dlsym knows nothing about types, so T has to match the real symbol. Most callers take it
    // from the declaration with decltype, which keeps the two in step.
    void* symbol = ::dlsym(plugin(), name);
    if (symbol == nullptr)
        throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<T>(symbol);
}

V table(const char* name, int count)
{
    auto* entries = entry<std::atomic<uint16_t>*>(name);
    // Each atomic is loaded and widened to int while the range is copied. The count must not
    // exceed the length of the table.
    return V(entries, entries + count);
}

std::string rtuConnecter(const std::string& device)
{
    return "<Connecter><ProtocolType>0</ProtocolType><Serial><DeviceName>" + device +
           "</DeviceName><Baud>9600</Baud><Parity>N</Parity><DataBit>8</DataBit><StopBit>1</StopBit></Serial>"
           "</Connecter>";
}

std::string item(const std::string& name, int address, int type)
{
    return "<MBItem><Name>" + name + "</Name><Address>" + std::to_string(address) + "</Address><DataType>" +
           std::to_string(type) + "</DataType></MBItem>";
}

std::string group(int dataModel, const std::string& items, const std::string& extra = "")
{
    // The extra elements, such as timeouts or ReWriteCount, become children of the group and so
    // apply to the group as a whole, not to one item.
    return "<MBGroup><DataModel>" + std::to_string(dataModel) + "</DataModel>" + extra + items + "</MBGroup>";
}

std::string task(unsigned id, const std::string& inner)
{
    // The short polling rate keeps the cycles quick, so waits for a quality change end early.
    return "<YKBoardTask><TaskID>" + std::to_string(id) + "</TaskID><PollingRate>20</PollingRate>" + inner +
           "</YKBoardTask>";
}

// Each test writes its configuration into a temporary folder and starts the plug-in on it. The
// plug-in stays loaded between tests, so tasks and variables have to be cleared or they would
// carry over into the next one.
class YKPlugin : public ::testing::Test {
protected:
    void SetUp() override { removeAllVariable(); }
    void TearDown() override
    {
        // Tasks go before the variables, because a task that is still polling may deliver readings
        // to them.
        entry<decltype(&removeAllTask)>("removeAllTask")();
        removeAllVariable();
    }

    bool initialize(const std::string& content)
    {
        dir_.write("TALVIK_YK.dri", content);
        // The entry point is given the folder with a trailing slash, not the name of the file.
        return entry<decltype(&driverInitialize)>("driverInitialize")((dir_.path() + "/").c_str());
    }
    bool initializeTasks(const std::string& tasks)
    {
        return initialize("<?xml version=\"1.0\"?>\n<YKBoardDriver>" + tasks + "</YKBoardDriver>");
    }
    unsigned taskCount() { return entry<decltype(&getTaskCount)>("getTaskCount")(); }
    void execute() { entry<decltype(&driverExecute)>("driverExecute")(); }
    static bool qualitySoon(const std::string& name, unsigned short quality)
    {
        // Polling runs apart from the test's thread, so a quality is waited for and not read just
        // once.
        return testsupport::waitFor([&] { return mbtest::quality(name) == quality; });
    }

    testsupport::TempDir dir_;
};

}  // namespace

TEST_F(YKPlugin, ExportsTheDriverEntryPointsAndDescribesItself)
{
    // The lookup compares names literally. The two that begin with _Z are mangled C++ functions,
    // so even a changed parameter type would make them disappear from the list of exports.
    for (const char* name : {"driverInitialize", "driverExecute", "driverStop", "driverClose", "getAllTask",
                             "getTaskCount", "getTask", "removeAllTask", "getDriverDescription", "getDriverVersion",
                             "getTALVIKLibrary", "messge", "AI_Type", "AO_Type",
                             "_Z15registerMessageSt8functionIFvPKcjS1_EE", "_Z11nullMessagePKcjS0_"})
        EXPECT_NE(::dlsym(plugin(), name), nullptr) << name;
    auto description = entry<decltype(&getDriverDescription)>("getDriverDescription");
    EXPECT_STREQ(description(), "YKBoard");
    EXPECT_STREQ(entry<decltype(&getDriverVersion)>("getDriverVersion")(), "0.0.1");
    ASSERT_TRUE(initializeTasks(task(1, "")));
    EXPECT_STREQ(description(), "YKBoard");
}

TEST_F(YKPlugin, UnreadableFilesFailAndLeaveNoTask)
{
    // Here the folder itself does not exist; the loop below covers files that exist but cannot be
    // used.
    EXPECT_FALSE(entry<decltype(&driverInitialize)>("driverInitialize")((dir_.path() + "/missing/").c_str()));
    EXPECT_EQ(taskCount(), 0u);
    // Three different failures: elements left open, a well-formed file with the wrong root, and
    // text that is not XML.
    for (const std::string content : {"<YKBoardDriver><YKBoardTask>", "<ModbusDriver/>", "not xml"}) {
        EXPECT_FALSE(initialize(content)) << content;
        EXPECT_EQ(taskCount(), 0u) << content;
    }
}

// Only ProtocolType 0 opens a link: absent (999), TCP (1) and ASCII (2)
// give a connection without transport, even with a reachable TCP server.
TEST_F(YKPlugin, EveryProtocolTypeButRTUHasNoTransport)
{
    // A live server makes the zero counts at the end meaningful: requests are absent although
    // something was there to answer them.
    testsupport::ModbusSimulator tcpServer;
    const std::string ethernet =
        "<Ethernet><IP>127.0.0.1</IP><Port>" + std::to_string(tcpServer.port()) + "</Port></Ethernet>";
    const std::vector<std::string> connecters{
        "", "<Connecter>" + ethernet + "</Connecter>",
        "<Connecter><ProtocolType>1</ProtocolType>" + ethernet + "</Connecter>",
        "<Connecter><ProtocolType>2</ProtocolType><Serial><DeviceName>/dev/COM2</DeviceName></Serial></Connecter>"};
    std::string tasks;
    // The index serves as task id and as variable suffix, so a failure message that prints it
    // points to one entry of connecters.
    for (size_t i = 0; i < connecters.size(); ++i) {
        mbtest::addVariable("v" + std::to_string(i), 5);
        tasks += task(static_cast<unsigned>(i), connecters[i] + group(2, item("v" + std::to_string(i), 0, 5)));
    }
    ASSERT_TRUE(initializeTasks(tasks));
    ASSERT_EQ(taskCount(), connecters.size());
    execute();
    for (size_t i = 0; i < connecters.size(); ++i)
        EXPECT_TRUE(qualitySoon("v" + std::to_string(i), QUALITY_BAD)) << i;
    // Writing fails as well, since without a transport there is nothing to carry the request.
    EXPECT_FALSE(getVariablePoint("v0")->writeItem(1));
    // The first function would show polling of the configured groups, the second the start coil
    // that init() sends.
    for (int function : {MODBUS_FC_READ_INPUT_REGISTERS, MODBUS_FC_WRITE_SINGLE_COIL})
        EXPECT_EQ(tcpServer.requestCount(1, function), 0);
}

TEST_F(YKPlugin, SetsUpPollsAndWritesABoard)
{
    testsupport::PtyPair pty;
    testsupport::DeviceRoot root("COM2", pty.first());
    testsupport::ModbusSimulator board(pty.second(), Framing::Rtu, {1});
    // With type 6 on channel 0 the factor is 1000, so 1500 reads as 1.5; with type 5 on channel 1
    // it is 10000, so 2500 reads as 0.25.
    board.set(1, Table::InputRegisters, 0, {1500, 2500});
    for (const char* name : {"ai0", "ai1", "ao0"})
        mbtest::addVariable(name, 5);
    const std::string module =
        "<ModuleConfig>"
        "<AIChConfig><ChNumber>0</ChNumber><Type>6</Type></AIChConfig>"
        "<AIChConfig><ChNumber>1</ChNumber><Type>5</Type></AIChConfig>"
        "<AIChConfig><Type>9</Type></AIChConfig>"  // no ChNumber: left out
        "<AOChConfig><ChNumber>0</ChNumber><Type>2</Type><PowerOnValue>1.25</PowerOnValue></AOChConfig>"
        "<DOChConfig><ChNumber>0</ChNumber><PowerOnValue>1</PowerOnValue></DOChConfig>"
        "<CounterChConfig><ChNumber>0</ChNumber><Mode>1</Mode></CounterChConfig>"
        "</ModuleConfig>";
    // A long RetryInterval would lock a timed-out slave out in the Modbus
    // driver; the board driver has no lock-out.
    const std::string timeouts = "<ResponseTimeout>200</ResponseTimeout><RetryInterval>600</RetryInterval>";
    ASSERT_TRUE(initializeTasks(task(1, rtuConnecter("/dev/COM2") + module +
                                            group(2, item("ai0", 0, 4) + item("ai1", 1, 5), timeouts) +
                                            group(3, item("ao0", 32, 5), timeouts))));
    EXPECT_EQ(board.requestCount(1, MODBUS_FC_WRITE_SINGLE_COIL), 0);  // nothing sent before execution

    execute();
    // Set-up is sent before polling starts, so once ai0 is good the set-up registers and coils
    // below can be checked without further waiting.
    EXPECT_TRUE(qualitySoon("ai0", QUALITY_GOOD));
    EXPECT_EQ(board.get(1, Table::Coils, 268, 1), V{1});
    // Two registers, one for each complete input setting; the entry without a channel number adds
    // none.
    EXPECT_EQ(board.get(1, Table::HoldingRegisters, 256, 2), (V{6, 5}));
    EXPECT_EQ(board.get(1, Table::HoldingRegisters, 416, 1), V{2});
    // The power-on value 1.25 times 1000.
    EXPECT_EQ(board.get(1, Table::HoldingRegisters, 192, 1), V{1250});
    EXPECT_EQ(board.get(1, Table::Coils, 160, 1), V{1});
    EXPECT_EQ(board.get(1, Table::Coils, 192, 1), V{1});
    // These are the tables inside the loaded plug-in, reached by their exported names.
    EXPECT_EQ(table("AI_Type", 2), (V{6, 5}));
    EXPECT_EQ(table("AO_Type", 1), V{2});
    EXPECT_EQ(mbtest::reading("ai0").value.convert<float>(), 1.5f);
    EXPECT_TRUE(qualitySoon("ai1", QUALITY_GOOD));
    EXPECT_EQ(mbtest::reading("ai1").value.convert<float>(), 0.25f);

    EXPECT_TRUE(getVariablePoint("ao0")->writeItem(std::string("0.75")));
    // Register 32 is the first analogue output, so the text "0.75" is scaled to 750.
    EXPECT_EQ(board.get(1, Table::HoldingRegisters, 32, 1), V{750});

    // A slave that stops answering is asked again at every cycle.
    board.mute(1, true);
    EXPECT_TRUE(qualitySoon("ai0", QUALITY_BAD));
    // Counted after the quality has turned bad, so earlier, answered polls cannot satisfy the wait
    // for three more requests.
    const int asked = board.requestCount(1, MODBUS_FC_READ_INPUT_REGISTERS);
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return board.requestCount(1, MODBUS_FC_READ_INPUT_REGISTERS) >= asked + 3; }));
    board.mute(1, false);
    EXPECT_TRUE(qualitySoon("ai0", QUALITY_GOOD));
}

// ReWriteCount's low 8 bits count the extra attempts of coil and holding
// register writes; without it a write is tried once.
TEST_F(YKPlugin, WriteRetriesComeFromReWriteCount)
{
    testsupport::PtyPair pty;
    testsupport::DeviceRoot root("COM2", pty.first());
    testsupport::ModbusSimulator board(pty.second(), Framing::Rtu, {1});
    mbtest::addVariable("coil", 1);
    mbtest::addVariable("reg", 5);
    const std::string timeout = "<ResponseTimeout>100</ResponseTimeout>";
    ASSERT_TRUE(initializeTasks(
        task(1, rtuConnecter("/dev/COM2") + group(1, item("coil", 100, 1), timeout) +
                    group(3, item("reg", 100, 5), timeout + "<ReWriteCount>300</ReWriteCount>"))));
    // driverExecute is not called in this test, so no set-up write of the start coil adds to the
    // single-coil count.
    board.mute(1, true);
    EXPECT_FALSE(getVariablePoint("coil")->writeItem(true));
    // 300 & 255 is 44, which makes 45 attempts; at 100 ms each, this call takes about 4.5 seconds.
    EXPECT_FALSE(getVariablePoint("reg")->writeItem(7));
    // The simulator may count the last request a moment after the write gave up.
    const auto counted = [&](int function, int expected) {
        // The wait may stop at the expected number, but the count is read again afterwards and
        // compared for equality, so one attempt too many fails as well.
        testsupport::waitFor([&] { return board.requestCount(1, function) >= expected; }, std::chrono::seconds(5));
        return board.requestCount(1, function);
    };
    EXPECT_EQ(counted(MODBUS_FC_WRITE_SINGLE_COIL, 1), 1);
    EXPECT_EQ(counted(MODBUS_FC_WRITE_SINGLE_REGISTER, 1 + 300 % 256), 1 + 300 % 256);
}
