// modbus-driver.so loaded by name the way the runtime loads it: the entry
// points, Modbus.dri with its defaults and odd values, the task map and
// the message sink, against a pymodbus TCP slave.
#include "ModbusTestSupport.h"
#include "testsupport/DriverPlugin.h"
#include "testsupport/ModbusSimulator.h"

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <tuple>

using Table = testsupport::ModbusSimulator::Table;

namespace {

// The plug-in's entry points, bound by name.
class ModbusPlugin : public testsupport::DriverPlugin {
public:
    ModbusPlugin() : DriverPlugin(MODBUS_DRIVER_PATH)
    {
        // registerMessage takes a std::function, so it is exported under its mangled C++ name.
        // Changing its parameters changes that name, and this string has to follow.
        bind(registerSink, "_Z15registerMessageSt8functionIFvPKcjS1_EE");
    }

    // decltype takes the pointer's type from the declaration without calling anything, so calls
    // through it are checked against the real signature.
    decltype(&registerMessage) registerSink = nullptr;
};

std::string tcpConnecter(int port)
{
    return "<Connecter><ProtocolType>1</ProtocolType><Ethernet><IP>127.0.0.1</IP><Port>" + std::to_string(port) +
           "</Port></Ethernet></Connecter>";
}

// `extra` lands inside the item, after DataType; a test passes a Swap element that way.
std::string item(const std::string& name, int address, int type, const std::string& extra = "")
{
    return "<MBItem><Name>" + name + "</Name><Address>" + std::to_string(address) + "</Address><DataType>" +
           std::to_string(type) + "</DataType>" + extra + "</MBItem>";
}

// `extra` holds settings of the whole group, such as SlaveID or ResponseTimeout, and comes before
// the items.
std::string group(int dataModel, const std::string& items, const std::string& extra = "")
{
    return "<MBGroup><DataModel>" + std::to_string(dataModel) + "</DataModel>" + extra + items + "</MBGroup>";
}

std::string task(unsigned id, const std::string& inner, int pollingRate = 20)
{
    return "<ModbusTask><TaskID>" + std::to_string(id) + "</TaskID><PollingRate>" + std::to_string(pollingRate) +
           "</PollingRate>" + inner + "</ModbusTask>";
}

class ModbusPluginTest : public ::testing::Test {
protected:
    void SetUp() override { removeAllVariable(); }
    void TearDown() override
    {
        // The tasks go first, because their items are still bound to the variables that the next
        // call removes.
        plugin_.removeAll();
        removeAllVariable();
    }

    // Variables have to be added before this call by a test that wants its items bound, as binding
    // goes by name. An item without a variable does not make initialisation fail.
    bool initialize(const std::string& tasks)
    {
        dir_.write("Modbus.dri", "<?xml version=\"1.0\"?>\n<ModbusDriver>" + tasks + "</ModbusDriver>");
        return plugin_.initialize(dir_);
    }

    bool goodSoon(const std::string& name)
    {
        // quality() throws for an unknown name, so a misspelt variable shows up as an exception
        // and not as a slow timeout.
        return testsupport::waitFor([&] { return mbtest::quality(name) == QUALITY_GOOD; });
    }

    ModbusPlugin plugin_;
    testsupport::TempDir dir_;
};

}  // namespace

TEST_F(ModbusPluginTest, ExportsTheFrameAndTheLockoutTable)
{
    EXPECT_STREQ(plugin_.description(), "Modbus");
    EXPECT_STREQ(plugin_.version(), "0.0.1");
    EXPECT_NE(plugin_.symbol("manager"), nullptr);
    // The lookup uses the exact spelling "messge"; that is the name the plug-in has to export.
    EXPECT_NE(plugin_.symbol("messge"), nullptr);
    EXPECT_NE(plugin_.symbol("_Z11nullMessagePKcjS0_"), nullptr);
    plugin_.marker();
    plugin_.close();
}

TEST_F(ModbusPluginTest, UnreadableConfigurationBuildsNothing)
{
    // The three texts fail in different ways: tags left open, well-formed XML with another root
    // element, and no XML at all.
    for (const char* text : {"<ModbusDriver><ModbusTask>", "<NotModbus/>", "garbage"}) {
        dir_.write("Modbus.dri", text);
        EXPECT_FALSE(plugin_.initialize(dir_)) << text;
        EXPECT_EQ(plugin_.taskCount(), 0u) << text;
    }
    // Here the folder holds no Modbus.dri whatsoever, as opposed to a broken one.
    testsupport::TempDir empty;
    EXPECT_FALSE(plugin_.initialize(empty));
    plugin_.execute();  // nothing to run
    plugin_.stop();
}

TEST_F(ModbusPluginTest, AbsentElementsTakeTheirDefaults)
{
    testsupport::ModbusSimulator simulator;
    simulator.set(1, Table::HoldingRegisters, 4, {321});
    mbtest::addVariable("v", 4);
    // No TaskID, PollingRate, IP, SlaveID, ResponseTimeout, Swap, Name of
    // group: task 0 polling slave 1 at 127.0.0.1 every 500 ms.
    ASSERT_TRUE(initialize("<ModbusTask><Connecter><ProtocolType>1</ProtocolType><Ethernet><Port>" +
                           std::to_string(simulator.port()) + "</Port></Ethernet></Connecter>" +
                           group(3, item("v", 4, 4)) + "</ModbusTask>"));
    ASSERT_EQ(plugin_.taskCount(), 1u);
    ASSERT_NE(plugin_.task(0), nullptr);
    // An id that no task has gives a null pointer, so callers must check before using the result.
    EXPECT_EQ(plugin_.task(1), nullptr);
    plugin_.execute();
    ASSERT_TRUE(goodSoon("v"));
    EXPECT_EQ(mbtest::reading("v").value.convert<int>(), 321);
    plugin_.stop();
}

TEST_F(ModbusPluginTest, OddValuesInModbusDri)
{
    testsupport::ModbusSimulator simulator({1, 2});
    simulator.set(1, Table::InputRegisters, 0, {0x1234, 0x5678});
    simulator.set(1, Table::HoldingRegisters, 0, {77});
    // Slave 2 stays silent, so every write to it runs into its timeout and uses up all its
    // retries, which the counts at the end rely on.
    simulator.mute(2, true);
    for (const char* name : {"unpolled", "slave257", "swap256", "swap1", "retry300", "retryNegative"})
        mbtest::addVariable(name, 7);
    // The short timeout keeps the retry check quick: 45 unanswered writes at 20 ms come to about
    // 0.9 s of waiting.
    const std::string slave2 = "<SlaveID>2</SlaveID><ResponseTimeout>20</ResponseTimeout>";
    ASSERT_TRUE(initialize(task(
        1, tcpConnecter(simulator.port()) +
               group(5, item("unpolled", 0, 7)) +                                  // unknown data model
               group(3, "") +                                                       // no items: dropped
               group(2, item("slave257", 0, 7), "<SlaveID>257</SlaveID>") +         // slave 1
               group(2, item("swap256", 0, 7, "<Swap>256</Swap>") + item("swap1", 0, 7, "<Swap>1</Swap>")) +
               group(3, "<MBItem><Name>x</Name><DataType>4</DataType></MBItem>"   // no Address
                        "<MBItem><Name>y</Name><Address>1</Address></MBItem>" +  // no DataType
                            item("unknownName", 0, 4)) +
               group(3, item("retry300", 5, 4), slave2 + "<ReWriteCount>300</ReWriteCount>") +
               group(3, item("retryNegative", 6, 4), slave2 + "<ReWriteCount>-1</ReWriteCount>"))));
    plugin_.execute();
    ASSERT_TRUE(goodSoon("swap1"));
    ASSERT_TRUE(goodSoon("slave257"));
    // The registers hold 0x1234 and 0x5678. Without a swap the first register is the low word,
    // giving 0x56781234. The expected results match values cut to their low 8 bits: SlaveID 257
    // acts as 1, and Swap 256 acts as 0, so it does not swap.
    EXPECT_EQ(mbtest::reading("slave257").value.convert<Poco::UInt64>(), 0x56781234u);
    EXPECT_EQ(mbtest::reading("swap256").value.convert<Poco::UInt64>(), 0x56781234u);
    // Swap 1 makes the first register the high word.
    EXPECT_EQ(mbtest::reading("swap1").value.convert<Poco::UInt64>(), 0x12345678u);
    EXPECT_TRUE(testsupport::waitFor([&] { return mbtest::quality("retry300") == QUALITY_BAD; }));
    plugin_.stop();
    // No poll ever touched this variable, so it keeps the quality it started with; a failed poll
    // would have made it bad.
    EXPECT_EQ(mbtest::quality("unpolled"), QUALITY_UNCERTAIN);
    // Reading the holding registers of slave 1 once per pass: the dropped
    // group and the item-less one never send; the group with items that
    // have no Address or no variable does.
    EXPECT_GE(simulator.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS), 1);

    // ReWriteCount 300 gives 44 retries, -1 none.
    simulator.resetCounts();
    // The task is stopped, yet the write still goes out: writing through a variable needs the item
    // and its connection, not the polling loop.
    EXPECT_FALSE(getVariablePoint("retry300")->writeItem(1));
    // One first attempt plus 44 retries makes 45 requests; 44 is what remains of 300 after taking
    // off 256.
    EXPECT_EQ(simulator.requestCount(2, MODBUS_FC_WRITE_SINGLE_REGISTER), 45);
    simulator.resetCounts();
    EXPECT_FALSE(getVariablePoint("retryNegative")->writeItem(1));
    EXPECT_EQ(simulator.requestCount(2, MODBUS_FC_WRITE_SINGLE_REGISTER), 1);
}

TEST_F(ModbusPluginTest, RepeatedTaskIdKeepsTheLaterTask)
{
    testsupport::ModbusSimulator simulator;
    mbtest::addVariable("early", 4);
    mbtest::addVariable("late", 4);
    // The two tasks with id 7 use different data models, so the function code shows which one is
    // polling: 3 for "early", 4 for "late". Task 8 has no groups and still counts as a task.
    ASSERT_TRUE(initialize(task(7, tcpConnecter(simulator.port()) + group(3, item("early", 0, 4))) +
                           task(7, tcpConnecter(simulator.port()) + group(2, item("late", 0, 4))) +
                           task(8, tcpConnecter(simulator.port()))));
    EXPECT_EQ(plugin_.taskCount(), 2u);
    // The null entry put in beforehand shows whether allTasks() appends to the vector or replaces
    // its contents.
    std::vector<AbstractTask*> tasks{nullptr};
    plugin_.allTasks(tasks);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0], nullptr);  // kept, the plug-in's appended
    plugin_.execute();
    ASSERT_TRUE(goodSoon("late"));
    plugin_.stop();
    EXPECT_EQ(simulator.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS), 0);
    EXPECT_EQ(mbtest::quality("early"), QUALITY_UNCERTAIN);

    // After removeAllTask the items no longer reach a device.
    plugin_.removeAll();
    EXPECT_EQ(plugin_.taskCount(), 0u);
    // The variable outlives the item it was bound to, so the write has to fail cleanly instead of
    // reaching for a deleted item.
    EXPECT_FALSE(getVariablePoint("late")->writeItem(1));
}

TEST_F(ModbusPluginTest, ConnectionFailuresReachTheSinkRegisteredBeforeInitialisation)
{
    std::mutex mutex;
    std::vector<std::tuple<std::string, unsigned, std::string>> early, late;
    // Builds a sink that appends to the given list. The sink is called while the test thread reads
    // the lists, hence the shared mutex. The texts are stored as std::string, so nothing depends
    // on the pointers after the call returns.
    auto recorder = [&mutex](auto& calls) {
        return [&mutex, &calls](const char* description, unsigned id, const char* text) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(description, id, text);
        };
    };
    plugin_.registerSink(recorder(early));
    mbtest::addVariable("v", 4);
    const int closedPort = testsupport::freeLoopbackPort();
    ASSERT_TRUE(initialize(task(5, tcpConnecter(closedPort) + group(3, item("v", 0, 4)))));
    plugin_.registerSink(recorder(late));  // reaches only tasks built later
    plugin_.execute();
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // A second report shows that the task tried again after the first failure.
        return early.size() >= 2;
    }));
    plugin_.stop();
    // Locked only after stop(), because a sink call still in progress needs this mutex to finish.
    std::lock_guard<std::mutex> lock(mutex);
    // The sink gets the driver's description, the id of the task and the text, which ends in a
    // newline.
    EXPECT_EQ(early[0], std::make_tuple(std::string("Modbus"), 5u,
                                        "127.0.0.1 Connection failed: " + std::string(modbus_strerror(ECONNREFUSED)) +
                                            "\n"));
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(mbtest::quality("v"), QUALITY_BAD);
}

TEST_F(ModbusPluginTest, NegativeTimesTakeTheDefaultsAndStopIsPrompt)
{
    testsupport::ModbusSimulator simulator({1, 2});
    simulator.mute(2, true);
    mbtest::addVariable("live", 4);
    mbtest::addVariable("dead", 4);
    mbtest::addVariable("noTransport", 4);
    // Read as an unsigned 32-bit number of milliseconds, -1 would be 4294967295, or nearly 50
    // days. Task 1 tries it as the polling rate and task 2 as the response timeout.
    ASSERT_TRUE(initialize(
        task(1, tcpConnecter(simulator.port()) + group(3, item("live", 0, 4)), -1) +
        task(2, tcpConnecter(simulator.port()) + group(3, item("dead", 0, 4), "<SlaveID>2</SlaveID>"
                                                                               "<ResponseTimeout>-1</ResponseTimeout>")) +
        task(3, group(3, item("noTransport", 0, 4)))));  // no Connecter
    plugin_.execute();
    // PollingRate -1 pauses 500 ms, not weeks: slave 1 is asked again.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return simulator.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS) >= 3; }, std::chrono::seconds(20)));
    // ResponseTimeout -1 waits 500 ms, not weeks, for the dead slave.
    EXPECT_TRUE(testsupport::waitFor([&] { return mbtest::quality("dead") == QUALITY_BAD; }));
    // A task without a Connecter is still built and run, and its variable turns bad instead of
    // staying uncertain.
    EXPECT_TRUE(testsupport::waitFor([&] { return mbtest::quality("noTransport") == QUALITY_BAD; }));
    // Timed while task 2 is still polling a silent slave, so stop() may have to deal with a
    // request in progress.
    auto before = std::chrono::steady_clock::now();
    plugin_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}
