// End to end: the runtime program with eip-driver.so in its driver folder,
// a TALVIK_EIP.dri and a TagStore.xml, on a private session bus, exchanging
// class-1 data with the test adapter; variables read and written over D-Bus.
#include "testsupport/EipAdapter.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using testsupport::waitFor;
using Drop = testsupport::EipAdapter::Drop;

namespace {

std::string variable(const std::string& name)
{
    return "<Data><Identifier>0</Identifier><NameId>" + name +
           "</NameId><Type>1</Type><Access>2</Access><DefaultValue>0</DefaultValue></Data>";
}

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
               "<EtherNetIPDriver><EIPTask><TaskName>io</TaskName><TaskID>1</TaskID><ModuleName>6458</ModuleName>"
               "<IP>" + adapter.ip() + "</IP><TCPPort>" + std::to_string(adapter.tcpPort()) + "</TCPPort><UDPPort>" +
                   std::to_string(adapter.udpPort()) +
                   "</UDPPort><PollingRate>100</PollingRate>"
                   "<EIPItem><Name>Door</Name><InputByteOffset>0@2</InputByteOffset><Property>3</Property></EIPItem>"
                   "<EIPItem><Name>Lamp</Name><InputByteOffset>1@0</InputByteOffset>"
                   "<OutputByteOffset>1@4</OutputByteOffset><Property>4</Property></EIPItem>"
                   "</EIPTask></EtherNetIPDriver>");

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
