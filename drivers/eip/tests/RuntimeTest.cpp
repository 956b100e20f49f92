// End to end: the runtime program with eip-driver.so in its driver folder,
// a TALVIK_EIP.dri and a TagStore.xml, on a private session bus, exchanging
// class-1 data with the test adapter; variables read and written over D-Bus.
#include "testsupport/EipAdapter.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/SilentListener.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using testsupport::waitFor;
using Drop = testsupport::EipAdapter::Drop;

namespace {

std::string variable(const std::string& name)
{
    return "<Data><Identifier>0</Identifier><NameId>" + name +
           "</NameId><Type>1</Type><Access>2</Access><DefaultValue>0</DefaultValue></Data>";
}

std::string taskElement(int taskId, const std::string& ip, int tcpPort, int udpPort, const std::string& items)
{
    return "<EIPTask><TaskName>io" + std::to_string(taskId) + "</TaskName><TaskID>" + std::to_string(taskId) +
           "</TaskID><ModuleName>6458</ModuleName><IP>" + ip + "</IP><TCPPort>" + std::to_string(tcpPort) +
           "</TCPPort><UDPPort>" + std::to_string(udpPort) + "</UDPPort><PollingRate>100</PollingRate>" + items +
           "</EIPTask>";
}

std::string driverFile(const std::string& ip, int tcpPort, int udpPort, const std::string& items)
{
    return "<EtherNetIPDriver>" + taskElement(1, ip, tcpPort, udpPort, items) + "</EtherNetIPDriver>";
}

const char* const kDoorItem =
    "<EIPItem><Name>Door</Name><InputByteOffset>0@2</InputByteOffset><Property>3</Property></EIPItem>";

}  // namespace

TEST(EipRuntime, InputsOutputsAndLostDataOverDBus)
{
    testsupport::SessionBus bus;
    testsupport::EipAdapter adapter(testsupport::freeLoopbackPort());
    adapter.setInput({0x04, 0x00});
    testsupport::RuntimeFolder work;
    testsupport::VariableService service(work);
    work.addPlugin(EIP_DRIVER_PATH, "plugin/driver/eip-driver.so");
    work.write("project/TagStore.xml", "<DataTable>" + variable("Door") + variable("Lamp") + "</DataTable>");
    work.write("project/plugin/driver/TALVIK_EIP.dri",
               driverFile(adapter.ip(), adapter.tcpPort(), adapter.udpPort(),
                          std::string(kDoorItem) +
                              "<EIPItem><Name>Lamp</Name><InputByteOffset>1@0</InputByteOffset>"
                              "<OutputByteOffset>1@4</OutputByteOffset><Property>4</Property></EIPItem>"));

    testsupport::Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());

    testsupport::VariableService::Variant v;
    ASSERT_TRUE(waitFor([&] { return (v = service.read("Door")).quality == 1; }, 60s))
        << testsupport::readFile(work.file("stdout.log")) << testsupport::readFile(work.file("stderr.log"));
    const std::string on = v.value;
    EXPECT_NE(on, service.read("Lamp").value);

    EXPECT_TRUE(service.write("Lamp", "1"));
    EXPECT_TRUE(waitFor([&] {
        const auto datagrams = adapter.outputDatagrams();
        return !datagrams.empty() && datagrams.back()[25] == 0x10;
    }, 30s));

    adapter.setProducing(false);
    ASSERT_TRUE(waitFor([&] { return (v = service.read("Door")).quality == 2; }, 30s));
    EXPECT_EQ(v.value, on);  // the last value is kept
    adapter.setProducing(true);
    ASSERT_TRUE(waitFor([&] { return service.read("Door").quality == 1; }, 30s));

    // The module took every datagram the driver sent as new data.
    for (const auto drop : {Drop::Malformed, Drop::Stale, Drop::Repeated, Drop::Idle, Drop::WrongPort})
        EXPECT_EQ(adapter.dropped(drop), 0) << static_cast<int>(drop);

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(60s), 0);
    EXPECT_GE(adapter.forwardCloses(), 1);
    EXPECT_TRUE(waitFor([&] { return adapter.unregistrations() >= 1; }));
}

// A module that never completes the TCP handshake, or accepts and never
// answers: SIGTERM still ends the runtime at once, not by its shutdown
// watchdog (which would leave the drivers after this one unstopped).
TEST(EipRuntime, StopsAtOnceWhileTheModuleDoesNotAnswer)
{
    testsupport::SessionBus bus;
    for (const bool dropSyns : {true, false}) {
        testsupport::SilentListener silent(dropSyns);
        testsupport::RuntimeFolder work;
        testsupport::VariableService service(work);
        work.addPlugin(EIP_DRIVER_PATH, "plugin/driver/eip-driver.so");
        work.write("project/TagStore.xml", "<DataTable>" + variable("Door") + "</DataTable>");
        work.write("project/plugin/driver/TALVIK_EIP.dri",
                   driverFile("127.0.0.1", silent.port(), testsupport::freeLoopbackPort(), kDoorItem));
        testsupport::Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
        ASSERT_TRUE(waitFor([&] { return service.read("Door").found; }, 60s))
            << testsupport::readFile(work.file("stderr.log"));
        std::this_thread::sleep_for(500ms);  // the task is on its first attempt
        const testsupport::StopResult stop = testsupport::terminate(runtime);
        const std::string errors = testsupport::readFile(work.file("stderr.log"));
        EXPECT_EQ(stop.status, 0) << errors;
        EXPECT_LT(stop.milliseconds, 2000) << "dropping SYNs: " << dropSyns;
        EXPECT_EQ(errors.find("Shutdown still running"), std::string::npos) << errors;
    }
}

// Many modules gone silent at once (the switch to the I/O network died):
// the driver's stop waits for their closing answers side by side, so
// SIGTERM still ends the runtime in about one close wait, not one per
// module. A session a half answer already closed is left without a word
// and without a false send error.
TEST(EipRuntime, ManySilentModulesStopTogetherAndClosedSessionsQuietly)
{
    testsupport::SessionBus bus;
    const struct {
        const char* what;
        int modules;
        bool halfAnswer;  // the module answers RegisterSession with a cut reply
    } cases[] = {{"silent after opening", 16, false}, {"half-answered session", 3, true}};
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<testsupport::EipAdapter>> adapters;
        std::string tags;
        std::string tasks;
        for (int i = 0; i < c.modules; ++i) {
            adapters.push_back(std::make_unique<testsupport::EipAdapter>(testsupport::freeLoopbackPort(),
                                                                         "127.0.1." + std::to_string(i + 1)));
            testsupport::EipAdapter& adapter = *adapters.back();
            adapter.setInput({0x04, 0x00});
            if (c.halfAnswer)
                adapter.setReplyMode(testsupport::EipAdapter::ReplyMode::Scripted, {0x65, 0x00, 0x04, 0x00, 0x00});
            const std::string name = "Door" + std::to_string(i);
            tags += variable(name);
            tasks += taskElement(i + 1, adapter.ip(), adapter.tcpPort(), adapter.udpPort(),
                                 "<EIPItem><Name>" + name +
                                     "</Name><InputByteOffset>0@2</InputByteOffset><Property>3</Property></EIPItem>");
        }
        testsupport::RuntimeFolder work;
        testsupport::VariableService service(work);
        work.addPlugin(EIP_DRIVER_PATH, "plugin/driver/eip-driver.so");
        work.write("project/TagStore.xml", "<DataTable>" + tags + "</DataTable>");
        work.write("project/plugin/driver/TALVIK_EIP.dri", "<EtherNetIPDriver>" + tasks + "</EtherNetIPDriver>");
        testsupport::Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
        if (c.halfAnswer) {
            ASSERT_TRUE(waitFor([&] { return service.read("Door0").found; }, 60s)) << c.what;
            std::this_thread::sleep_for(500ms);  // each task waits for the rest of its answer
        } else {
            for (int i = 0; i < c.modules; ++i)
                ASSERT_TRUE(waitFor([&] { return service.read("Door" + std::to_string(i)).quality == 1; }, 60s))
                    << c.what << " " << i;
            for (auto& adapter : adapters)
                adapter->setReplyMode(testsupport::EipAdapter::ReplyMode::Silent);
        }
        const testsupport::StopResult stop = testsupport::terminate(runtime);
        const std::string errors = testsupport::readFile(work.file("stderr.log"));
        const std::string output = testsupport::readFile(work.file("stdout.log"));
        EXPECT_EQ(stop.status, 0) << c.what << errors;
        EXPECT_LT(stop.milliseconds, 1500) << c.what;
        EXPECT_EQ(errors.find("Shutdown still running"), std::string::npos) << c.what << errors;
        EXPECT_EQ(output.find("Failed to send"), std::string::npos) << c.what << output;
    }
}
