// End to end: the runtime program with modbus-driver.so in its driver
// folder, a Modbus.dri and a TagStore.xml, on a private session bus, polling
// a pymodbus TCP slave or a scripted Modbus TCP server; variables read and
// written over D-Bus with gdbus.
#include "ModbusTcpPeer.h"
#include "testsupport/ModbusSimulator.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/SilentListener.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;
using Table = testsupport::ModbusSimulator::Table;

namespace {

std::string tcpConnecter(int port)
{
    return "<Connecter><ProtocolType>1</ProtocolType><Ethernet><IP>127.0.0.1</IP><Port>" + std::to_string(port) +
           "</Port></Ethernet></Connecter>";
}

// Starts the real program in a folder of its own for each test. configure() has to come before
// startRuntime(), so that Modbus.dri is in place when the process loads its drivers. Members are
// destroyed in reverse order, so the process object goes before the folder and the bus it uses.
class ModbusRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        work_.addPlugin(MODBUS_DRIVER_PATH, "plugin/driver/modbus-driver.so");
        work_.write("project/TagStore.xml",
                    "<DataTable><Data><Identifier>0</Identifier><NameId>Pressure</NameId><Type>4</Type>"
                    "<Access>2</Access><DefaultValue>0</DefaultValue></Data></DataTable>");
    }

    // One task polling holding register `address` into Pressure.
    void configure(const std::string& connecter, int pollingRate, int address, int responseTimeoutMs = 300)
    {
        // No SlaveID is given, so the group polls slave 1. Data model 3 means holding registers,
        // and DataType 4 reads one register as a signed 16-bit number.
        work_.write("project/plugin/driver/Modbus.dri",
                    "<ModbusDriver><ModbusTask><TaskID>1</TaskID><PollingRate>" + std::to_string(pollingRate) +
                        "</PollingRate>" + connecter +
                        "<MBGroup><DataModel>3</DataModel><ResponseTimeout>" +
                        std::to_string(responseTimeoutMs) +
                        "</ResponseTimeout>"
                        "<MBItem><Name>Pressure</Name><Address>" +
                        std::to_string(address) +
                        "</Address><DataType>4</DataType></MBItem>"
                        "</MBGroup></ModbusTask></ModbusDriver>");
    }

    void startRuntime()
    {
        // The new Process is constructed before the old one is destroyed, so a test that loops
        // must first wait for the previous runtime to exit.
        runtime_ =
            std::make_unique<testsupport::Process>(std::vector<std::string>{RUNTIME_PROGRAM}, work_.runtimeOptions());
    }

    // The two-second default suits a runtime that is already polling; the first read after a start
    // needs a longer timeout.
    bool readsSoon(const std::string& value, std::chrono::milliseconds timeout = 2s)
    {
        return testsupport::waitFor(
            [&] {
                const testsupport::VariableService::Variant v = service_.read("Pressure");
                // Quality and value come from the same read, so an old value that has gone bad
                // does not count. Over D-Bus, 1 stands for good and 2 for bad.
                return v.quality == 1 && v.value == value;
            },
            timeout);
    }

    testsupport::SessionBus bus_;
    testsupport::RuntimeFolder work_;
    std::unique_ptr<testsupport::Process> runtime_;
    testsupport::VariableService service_{work_};
};

}  // namespace

TEST_F(ModbusRuntime, PolledRegisterReadsAndWritesOverDBusAndGoesBadWhenTheSlaveGoes)
{
    // Held by pointer so that the test can destroy the slave halfway through while the runtime
    // keeps polling.
    auto simulator_ = std::make_unique<testsupport::ModbusSimulator>();
    configure(tcpConnecter(simulator_->port()), 50, 10);
    simulator_->set(1, Table::HoldingRegisters, 10, {1234});
    startRuntime();
    testsupport::VariableService::Variant v;
    // The lambda stores each read in v, so the value checked below belongs to the very read that
    // ended the wait.
    ASSERT_TRUE(testsupport::waitFor([&] { return (v = service_.read("Pressure")).quality == 1; }, 60s))
        << testsupport::readFile(work_.file("stderr.log"));
    EXPECT_EQ(v.value, "1234");

    EXPECT_TRUE(service_.write("Pressure", "-4321"));
    // The register holds the two's complement of the value: 65536 - 4321 = 61215. The next poll
    // has to turn that back into -4321.
    EXPECT_EQ(simulator_->get(1, Table::HoldingRegisters, 10, 1), std::vector<int>{65536 - 4321});
    ASSERT_TRUE(testsupport::waitFor([&] { return service_.read("Pressure").value == "-4321"; }, 30s));

    simulator_.reset();  // the slave goes away
    ASSERT_TRUE(testsupport::waitFor([&] { return (v = service_.read("Pressure")).quality == 2; }, 30s));
    EXPECT_EQ(v.value, "-4321");  // the last value is kept

    runtime_->signal(SIGTERM);
    EXPECT_EQ(runtime_->wait(60s), 0);
}

TEST_F(ModbusRuntime, ALateWriteAnswerAndDoubledAnswersLeaveNoPollOrWriteBehind)
{
    // Every answer comes twice, as from some TCP-to-RTU gateways; the
    // answer to the write of 7 comes at 450 ms, after its timeout.
    mbtest::ModbusTcpPeer peer([](const mbtest::ModbusTcpPeer::Request& r, const std::string& answer) {
        // The MBAP header takes bytes 0 to 6, then come the function at 7, the address at 8 and 9
        // and the value at 10 and 11, so byte 11 is the value's low byte. The other write, -5, is
        // 0xFFFB and does not match. The function is checked first, as other answers can be
        // shorter.
        const bool late = r.function == 6 && answer[11] == 7;
        return std::vector<mbtest::ModbusTcpPeer::Send>{{answer, late ? 450 : 0}, {answer, late ? 450 : 1}};
    });
    peer.set(10, 1234);
    configure(tcpConnecter(peer.port()), 50, 10);
    startRuntime();
    ASSERT_TRUE(readsSoon("1234", 60s)) << testsupport::readFile(work_.file("stderr.log"));
    peer.set(10, 1235);
    EXPECT_TRUE(readsSoon("1235"));

    // The write is reported as failed although the peer has stored the 7: only the answer missed
    // the 300 ms timeout.
    EXPECT_FALSE(service_.write("Pressure", "7"));
    EXPECT_EQ(peer.get(10), 7);
    // The answer is due 450 ms after the request and the write gave up at about 300 ms, so it
    // arrives some 150 ms into this sleep.
    std::this_thread::sleep_for(300ms);  // the late answer arrives meanwhile
    // Several fresh values in a row show that polling still follows the register after the late
    // answer, rather than getting stuck on one old answer.
    for (uint16_t value : {41, 42, 43}) {
        peer.set(10, value);
        EXPECT_TRUE(readsSoon(std::to_string(value))) << value;
    }
    EXPECT_TRUE(service_.write("Pressure", "-5"));
    EXPECT_EQ(peer.get(10), 65536 - 5);
    EXPECT_TRUE(readsSoon("-5"));

    runtime_->signal(SIGTERM);
    EXPECT_EQ(runtime_->wait(60s), 0);
}

TEST_F(ModbusRuntime, PollingRate0AgainstAnUnreachableDeviceNeitherSpinsNorFloodsTheLog)
{
    struct Case {
        const char* link;
        std::string connecter;
    } cases[] = {
        {"TCP port refused", tcpConnecter(testsupport::freeLoopbackPort())},
        {"serial device missing",
         "<Connecter><ProtocolType>0</ProtocolType><Serial><DeviceName>" + work_.file("no-such-device") +
             "</DeviceName><Baud>9600</Baud><Parity>N</Parity><DataBit>8</DataBit><StopBit>1</StopBit></Serial>"
             "</Connecter>"},
    };
    for (const Case& c : cases) {
        configure(c.connecter, 0, 10);
        startRuntime();
        ASSERT_TRUE(testsupport::waitFor([&] { return service_.read("Pressure").found; }, 60s)) << c.link;
        // Taken once the variable is visible on the bus, so that the cost of starting up stays out
        // of the measurement.
        const std::chrono::milliseconds cpuBefore = testsupport::processorTime(runtime_->pid());
        std::this_thread::sleep_for(3s);
        const std::chrono::milliseconds used = testsupport::processorTime(runtime_->pid()) - cpuBefore;
        EXPECT_EQ(service_.read("Pressure").quality, 2u) << c.link;
        runtime_->signal(SIGTERM);
        EXPECT_EQ(runtime_->wait(60s), 0) << c.link;
        // A busy loop takes the whole 3 s of a processor.
        EXPECT_LT(used.count(), 600) << c.link << " (ms of processor time in 3 s)";
        const std::string log = testsupport::readFile(work_.file("stderr.log"));
        size_t reports = 0;
        // Searching on from at + 1 moves past the match just counted; starting at `at` again would
        // find the same one forever.
        for (size_t at = log.find("Connection failed"); at != std::string::npos;
             at = log.find("Connection failed", at + 1))
            ++reports;
        EXPECT_GE(reports, 1u) << c.link;
        EXPECT_LE(reports, 8u) << c.link << ":\n" << log.substr(0, 2000);
    }
}

TEST_F(ModbusRuntime, ADeviceThatComesBackIsPolledAgainWithinItsResponseTimeout)
{
    // Nothing listens on this port yet, so the first attempts to connect are refused until the
    // peer below takes it over.
    const int port = testsupport::freeLoopbackPort();
    configure(tcpConnecter(port), 0, 10);
    startRuntime();
    ASSERT_TRUE(testsupport::waitFor([&] { return service_.read("Pressure").found; }, 60s));
    std::this_thread::sleep_for(500ms);
    mbtest::ModbusTcpPeer peer({}, port);
    peer.set(10, 77);
    EXPECT_TRUE(readsSoon("77", 2s));
    // Back to back again once it answers.
    const int before = peer.requests();
    std::this_thread::sleep_for(1s);
    // More than 100 requests in a second means under 10 ms each. A loop still held to one attempt
    // per 100 ms would manage only about 10.
    EXPECT_GT(peer.requests() - before, 100);
    runtime_->signal(SIGTERM);
    EXPECT_EQ(runtime_->wait(60s), 0);
}

TEST_F(ModbusRuntime, SigtermEndsTheRuntimeWithin5sWhileARequestWaitsOrTheLinkIsPaced)
{
    // ResponseTimeout 30 s: the handshake, the answer or the next attempt
    // to open is that far away when the stop comes.
    testsupport::SilentListener dropsSyns(true);
    // Unlike the listener above, this one lets the connection open, so the runtime gets as far as
    // sending a request and then waits for its answer.
    testsupport::SilentListener neverAnswers(false);
    struct Case {
        const char* waiting;
        int port;
    } cases[] = {
        {"for the handshake", dropsSyns.port()},
        {"for an answer", neverAnswers.port()},
        {"to open again", testsupport::freeLoopbackPort()},
    };
    for (const Case& c : cases) {
        configure(tcpConnecter(c.port), 100, 10, 30000);
        startRuntime();
        ASSERT_TRUE(testsupport::waitFor([&] { return service_.read("Pressure").found; }, 60s)) << c.waiting;
        // Gives the polling task time to get into the wait that the case is about before the
        // signal arrives.
        std::this_thread::sleep_for(1s);
        runtime_->signal(SIGTERM);
        // Five seconds is far below the 30 s timeout, so a runtime that sat out its wait would
        // fail here.
        EXPECT_EQ(runtime_->wait(5s), 0) << c.waiting;
        // The check above does not end the test, so a runtime that hangs is killed and waited for
        // here; otherwise it would still be running when the next case starts its own.
        if (runtime_->running()) {
            runtime_->signal(SIGKILL);
            runtime_->wait(10s);
        }
    }
}
