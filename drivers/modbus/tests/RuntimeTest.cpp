// End to end: the runtime program with modbus-driver.so in its driver
// folder, a Modbus.dri and a TagStore.xml, on a private session bus, polling
// a pymodbus TCP slave; variables read and written over D-Bus with gdbus.
#include "testsupport/ModbusSimulator.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using Table = testsupport::ModbusSimulator::Table;

namespace {

class ModbusRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        work_.addPlugin(MODBUS_DRIVER_PATH, "plugin/driver/modbus-driver.so");
        work_.write("project/TagStore.xml",
                    "<DataTable><Data><Identifier>0</Identifier><NameId>Pressure</NameId><Type>4</Type>"
                    "<Access>2</Access><DefaultValue>0</DefaultValue></Data></DataTable>");
        work_.write("project/plugin/driver/Modbus.dri",
                    "<ModbusDriver><ModbusTask><TaskID>1</TaskID><PollingRate>50</PollingRate>"
                    "<Connecter><ProtocolType>1</ProtocolType><Ethernet><IP>127.0.0.1</IP><Port>" +
                        std::to_string(simulator_->port()) +
                        "</Port></Ethernet></Connecter>"
                        "<MBGroup><DataModel>3</DataModel><ResponseTimeout>300</ResponseTimeout>"
                        "<MBItem><Name>Pressure</Name><Address>10</Address><DataType>4</DataType></MBItem>"
                        "</MBGroup></ModbusTask></ModbusDriver>");
    }

    void startRuntime()
    {
        runtime_ =
            std::make_unique<testsupport::Process>(std::vector<std::string>{RUNTIME_PROGRAM}, work_.runtimeOptions());
    }

    testsupport::SessionBus bus_;
    std::unique_ptr<testsupport::ModbusSimulator> simulator_ = std::make_unique<testsupport::ModbusSimulator>();
    testsupport::RuntimeFolder work_;
    std::unique_ptr<testsupport::Process> runtime_;
    testsupport::VariableService service_{work_};
};

}  // namespace

TEST_F(ModbusRuntime, PolledRegisterReadsAndWritesOverDBusAndGoesBadWhenTheSlaveGoes)
{
    simulator_->set(1, Table::HoldingRegisters, 10, {1234});
    startRuntime();
    testsupport::VariableService::Variant v;
    ASSERT_TRUE(testsupport::waitFor([&] { return (v = service_.read("Pressure")).quality == 1; }, 60s))
        << testsupport::readFile(work_.file("stderr.log"));
    EXPECT_EQ(v.value, "1234");

    EXPECT_TRUE(service_.write("Pressure", "-4321"));
    EXPECT_EQ(simulator_->get(1, Table::HoldingRegisters, 10, 1), std::vector<int>{65536 - 4321});
    ASSERT_TRUE(testsupport::waitFor([&] { return service_.read("Pressure").value == "-4321"; }, 30s));

    simulator_.reset();  // the slave goes away
    ASSERT_TRUE(testsupport::waitFor([&] { return (v = service_.read("Pressure")).quality == 2; }, 30s));
    EXPECT_EQ(v.value, "-4321");  // the last value is kept

    runtime_->signal(SIGTERM);
    EXPECT_EQ(runtime_->wait(60s), 0);
}
