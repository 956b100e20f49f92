// eip-driver.so loaded by name the way the runtime loads it: the entry
// points, TALVIK_EIP.dri with good, empty, odd and broken contents, and a
// full run against the test adapter.
#include "testsupport/DriverPlugin.h"
#include "testsupport/EipAdapter.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

using Poco::Dynamic::Var;
using testsupport::EipAdapter;
using testsupport::waitFor;

namespace {

// Each test writes a TALVIK_EIP.dri into a temporary folder, lets the loaded plugin build its
// tasks from it with initialize, and then drives them through execute, stop or removeAll. The XML
// helpers nest: items go into a task, tasks into the driver file. Variables live outside the
// plugin and are found by name, so a test that needs one creates it before initialize. An
// EipAdapter plays the module and counts what reaches it on the wire.
class EipPlugin : public testsupport::DriverPlugin {
public:
    EipPlugin() : DriverPlugin(EIP_DRIVER_PATH) {}
};

// Offsets are written byte@bit, so "0@1" is bit 1 of byte 0. Without an output argument the
// OutputByteOffset element is present but empty.
std::string item(const std::string& name, int property, const std::string& input, const std::string& output = "")
{
    return "<EIPItem><Name>" + name + "</Name><InputByteOffset>" + input + "</InputByteOffset><OutputByteOffset>" +
           output + "</OutputByteOffset><Property>" + std::to_string(property) + "</Property></EIPItem>";
}

// Takes address and ports from the adapter, which must therefore exist before the file is written.
// The task name is the same for every id, so only TaskID tells tasks apart.
std::string task(int id, const EipAdapter& adapter, const std::string& items)
{
    return "<EIPTask><TaskName>module</TaskName><TaskID>" + std::to_string(id) +
           "</TaskID><ModuleName>6458</ModuleName><IP>" + adapter.ip() + "</IP><TCPPort>" +
           std::to_string(adapter.tcpPort()) + "</TCPPort><UDPPort>" + std::to_string(adapter.udpPort()) +
           "</UDPPort><AssemblyData><InputAssembly>1</InputAssembly></AssemblyData><PollingRate>1000</PollingRate>" +
           items + "</EIPTask>";
}

std::string driverFile(const std::string& tasks)
{
    return "<?xml version=\"1.0\"?><EtherNetIPDriver>" + tasks + "</EtherNetIPDriver>";
}

AbstractVariable* variable(const std::string& name)
{
    AbstractVariable* v = CreateVariable(0, 1, 2, "0");
    // A name can be added only once; throwing here keeps a test from running on a variable left by
    // another one.
    if (!addVariable(v, name.c_str()))
        throw std::runtime_error("variable " + name + " exists");
    return v;
}

std::pair<Var, unsigned short> reading(const std::string& name)
{
    Var value;
    unsigned short quality = 0;
    // The variable must already exist, since the pointer is used unchecked. Quality is 0 before
    // any module data and 1 once data has arrived.
    getVariablePoint(name.c_str())->getValue(value, quality);
    return {value, quality};
}

}  // namespace

TEST(EipPlugin, DescribesItselfAndRejectsMissingOrBrokenFiles)
{
    EipPlugin plugin;
    EXPECT_STREQ(plugin.description(), "EthetNet/IP");
    EXPECT_STREQ(plugin.version(), "0.0.1");
    plugin.marker();

    testsupport::TempDir dir;
    EXPECT_FALSE(plugin.initialize(dir));
    // In turn: unclosed elements, an empty file, no XML, and well-formed XML with another root.
    // The same plugin object is reused, so a failed initialize must leave it able to load a good
    // file later.
    for (const std::string broken : {"<EtherNetIPDriver><EIPTask>", "", "not xml at all", "<ModbusDriver/>"}) {
        dir.write("TALVIK_EIP.dri", broken);
        EXPECT_FALSE(plugin.initialize(dir)) << broken;
        EXPECT_EQ(plugin.taskCount(), 0u);
    }
    dir.write("TALVIK_EIP.dri", driverFile(""));
    EXPECT_TRUE(plugin.initialize(dir));
    EXPECT_EQ(plugin.taskCount(), 0u);
    plugin.execute();
    plugin.stop();
    plugin.close();
}

TEST(EipPlugin, LaterTaskOfTheSameIdWinsAndUnknownNamesBuildNoItem)
{
    EipAdapter first(testsupport::freeLoopbackPort());
    EipAdapter second(testsupport::freeLoopbackPort());
    // Only the second adapter has bit 0 set, so a true "0@0" can come only from the later task.
    second.setInput({0x01});
    variable("dup.in");
    testsupport::TempDir dir;
    // The unknown name stands before dup.in in the second task, so skipping it must not end the
    // reading of that task's items.
    dir.write("TALVIK_EIP.dri", driverFile(task(5, first, item("dup.in", 3, "0@0")) +
                                           task(5, second, item("no.such.variable", 3, "0@1") +
                                                               item("dup.in", 3, "0@0"))));
    EipPlugin plugin;
    ASSERT_TRUE(plugin.initialize(dir));
    EXPECT_EQ(plugin.taskCount(), 1u);
    // Starts with one entry to show that allTasks appends: nullptr plus task 5 gives size 2.
    std::vector<AbstractTask*> tasks{nullptr};
    plugin.allTasks(tasks);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1], plugin.task(5));
    EXPECT_EQ(plugin.task(6), nullptr);

    plugin.execute();
    ASSERT_TRUE(waitFor([&] { return reading("dup.in").second == 1; }));
    EXPECT_EQ(reading("dup.in").first.convert<bool>(), true);
    EXPECT_EQ(first.registrations(), 0);
    plugin.removeAll();
    EXPECT_EQ(plugin.taskCount(), 0u);
    // Checked without waiting: removeAll must have closed the running connection before it
    // returns.
    EXPECT_EQ(second.forwardCloses(), 1);
}

TEST(EipPlugin, RunsModulesAndStopsThem)
{
    EipAdapter adapter(testsupport::freeLoopbackPort());
    // 0x02 is bit 1 of byte 0, so run.di at "0@1" reads true, while run.do at "1@0" reads the zero
    // byte 1 and is false.
    adapter.setInput({0x02, 0x00});
    variable("run.di");
    AbstractVariable* output = variable("run.do");
    testsupport::TempDir dir;
    dir.write("TALVIK_EIP.dri", driverFile(task(1, adapter, item("run.di", 3, "0@1") + item("run.do", 4, "1@0", "0@6"))));
    EipPlugin plugin;
    ASSERT_TRUE(plugin.initialize(dir));
    EXPECT_EQ(reading("run.di").second, 0);
    plugin.execute();
    ASSERT_TRUE(waitFor([&] { return reading("run.di").second == 1; }));
    EXPECT_EQ(reading("run.di").first.convert<bool>(), true);
    EXPECT_EQ(reading("run.do").first.convert<bool>(), false);

    ASSERT_TRUE(output->writeItem(Var(1)));
    EXPECT_TRUE(waitFor([&] {
        const auto datagrams = adapter.outputDatagrams();
        // Output bytes start at index 24 of the datagram; "0@6" is byte 0, bit 6, hence 0x40.
        return !datagrams.empty() && datagrams.back()[24] == 0x40;
    }));

    plugin.stop();
    EXPECT_EQ(adapter.forwardCloses(), 1);
    EXPECT_TRUE(waitFor([&] { return adapter.unregistrations() == 1; }));
    plugin.execute();
    EXPECT_TRUE(waitFor([&] { return adapter.forwardOpens() == 2 && adapter.connectionOpen(); }));
}

TEST(EipPlugin, ItemsOfRemovedTasksNoLongerReachThem)
{
    EipAdapter adapter(testsupport::freeLoopbackPort());
    AbstractVariable* output = variable("removed.do");
    testsupport::TempDir dir;
    dir.write("TALVIK_EIP.dri", driverFile(task(1, adapter, item("removed.do", 4, "0@0", "0@1"))));
    EipPlugin plugin;
    ASSERT_TRUE(plugin.initialize(dir));
    // The task was never executed, so this write succeeds without a connection. After removeAll
    // the variable still exists, but its writes must fail.
    EXPECT_TRUE(output->writeItem(Var(1)));
    plugin.removeAll();
    EXPECT_FALSE(output->writeItem(Var(0)));
}
