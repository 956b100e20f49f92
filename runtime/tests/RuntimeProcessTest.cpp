// The runtime program as a process: started in a working folder laid out
// like the installation, on a private session bus, with fake plug-ins that
// record their calls; ended by a termination signal. Each start costs the
// program's 3 s wait before the servers, so each test checks several things
// of one run.
#include "IpcServiceClient.h"
#include "WorkingFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

namespace {

using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

const char* const driverFolder = ".//project//plugin//driver//";
const char* const serverFolder = ".//project//plugin//server//";

class RuntimeProcessTest : public ::testing::Test {
protected:
    void start(std::map<std::string, std::string> env = {})
    {
        testsupport::ProcessOptions options;
        options.workingDirectory = folder_.path();
        options.env = std::move(env);
        options.env["FAKE_PLUGIN_LOG"] = folder_.logPath();
        options.stdoutFile = folder_.path() + "/stdout.log";
        options.stderrFile = folder_.path() + "/stderr.log";
        runtime_ = std::make_unique<testsupport::Process>(std::vector<std::string>{RUNTIME_PROGRAM}, options);
    }

    // Sends `sig` and returns the exit status.
    int end(int sig)
    {
        runtime_->signal(sig);
        return runtime_->wait(60s);
    }

    // Sends `sig`; the exit status, and in `took` the time to the exit.
    int endTimed(int sig, std::chrono::milliseconds& took)
    {
        const auto sent = std::chrono::steady_clock::now();
        int status = end(sig);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        return status;
    }

    bool waitForCall(const std::string& line) const
    {
        return testsupport::waitFor([&] { return folder_.called(line); }, 60s);
    }

    std::vector<std::string> printed() const
    {
        std::vector<std::string> lines;
        std::istringstream text(testsupport::readFile(folder_.path() + "/stdout.log"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    std::string errors() const { return testsupport::readFile(folder_.path() + "/stderr.log"); }

    // ReadVariant of the runtime's D-Bus variable service, as gdbus prints it.
    std::string readVariant(const std::string& name) const
    {
        testsupport::ProcessOptions options;
        options.stdoutFile = folder_.path() + "/gdbus.out";
        options.stderrFile = "/dev/null";
        testsupport::Process gdbus({"gdbus", "call", "--session", "--dest", "ZQ_runtime.RW.Variable", "--object-path",
                                    "/ZQ_runtime/RW/Variable", "--method", "ZQ_runtime.RW.Variable.ReadVariant", name},
                                   options);
        gdbus.wait(30s);
        return testsupport::readFile(options.stdoutFile);
    }

    testsupport::SessionBus bus_;
    WorkingFolder folder_;
    std::unique_ptr<testsupport::Process> runtime_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A D-Bus client that writes one variable `count` times per
// WriteVariantArray call, call after call on a thread of its own, until it
// is destroyed; failed calls (no service yet, or no more) are retried.
class BusyWriter {
public:
    BusyWriter(const std::string& name, size_t count)
        : names_(std::vector<std::string>(count, name)), values_(std::vector<std::string>(count, "7")),
          thread_([this] { run(); })
    {
    }
    ~BusyWriter()
    {
        stop_ = true;
        thread_.join();
    }

    bool answered() const { return answered_; }

private:
    void run()
    {
        while (!stop_) {
            GError* error = nullptr;
            GVariant* reply =
                ipctest::call("WriteVariantArray", g_variant_new("(^as^as)", names_.get(), values_.get()), &error);
            if (reply != nullptr) {
                answered_ = true;
                g_variant_unref(reply);
            } else {
                g_error_free(error);
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    ipctest::StringList names_;
    ipctest::StringList values_;
    std::atomic<bool> answered_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(RuntimeProcessTest, FullStartUpServesVariablesRunsTheRuleAndShutsDownInOrderOnSigterm)
{
    folder_.write("project/TagStore.xml",
                  "<DataTable><Data><Identifier>1</Identifier><NameId>Answer</NameId><Type>6</Type>"
                  "<Access>2</Access><DefaultValue>42</DefaultValue></Data></DataTable>");
    // The rule engine reports an uncaught error on standard output.
    folder_.write("project/rule.js", "throw new Error('rule ran');\n");
    for (const char* driver : {"libB.so", "libA.so", "libFailInit.so", "libNoMarker.so", "libNoVersion.so", "libThrows.so"})
        folder_.addDriver(driver);
    folder_.addDriver("libB.so", "libA.so.1");
    folder_.write("plugin/driver/libbroken.so", "not a shared library");
    folder_.addServer("libS.so");

    // serverStart asks for the drivers to run again: the running ones are skipped.
    start({{"FAKE_SERVER_RUNS_DRIVERS", "1"}});
    ASSERT_TRUE(testsupport::waitFor([&] { return contains(printed(), "Error: Error: rule ran"); }, 60s)) << errors();
    EXPECT_EQ(readVariant("Answer").rfind("('42', uint32 2, uint32 6, uint32 1, byte 0x01)", 0), 0u)
        << readVariant("Answer");
    EXPECT_EQ(end(SIGTERM), 0) << errors();

    EXPECT_EQ(folder_.calls(), (Calls{
                                   std::string("A driverInitialize ") + driverFolder,
                                   std::string("B driverInitialize ") + driverFolder,
                                   std::string("FailInit driverInitialize ") + driverFolder,
                                   std::string("Throws driverInitialize ") + driverFolder,
                                   std::string("S serverInitialize ") + serverFolder,
                                   "S methodTableProject .//project//",
                                   "A driverExecute",
                                   "B driverExecute",
                                   "Throws driverExecute",
                                   "S serverStart",
                                   "S serverStop",
                                   "A driverStop",
                                   "B driverStop",
                                   "Throws driverStop",
                                   "S serverClose",
                                   "A driverClose",
                                   "B driverClose",
                                   "FailInit driverClose",
                                   "Throws driverClose",
                               }));
    std::vector<std::string> out = printed();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "Load setting failed");
    EXPECT_TRUE(contains(out, "Load./plugin/driver/libNoVersion.so failed"));
    EXPECT_TRUE(contains(out, "Load./plugin/driver/libbroken.so failed"));
    EXPECT_TRUE(contains(out, "driverExecute of ./plugin/driver/libThrows.so failed: no thread available"));
    for (const std::string& line : out)
        EXPECT_EQ(line.find("NoMarker"), std::string::npos) << line;
}

TEST_F(RuntimeProcessTest, DriverExecuteFalseLeavesTheDriversToTheRunCallableAndSigintEndsIt)
{
    folder_.write("project/MainConfig.xml", "<Config><DriverExecute>False</DriverExecute></Config>");
    folder_.addDriver("libA.so");
    folder_.addDriver("libB.so");
    folder_.addServer("libS.so");

    start({{"FAKE_SERVER_RUNS_DRIVERS", "1"}});
    ASSERT_TRUE(waitForCall("B driverExecute")) << errors();
    EXPECT_EQ(end(SIGINT), 0) << errors();

    EXPECT_EQ(folder_.calls(), (Calls{
                                   std::string("A driverInitialize ") + driverFolder,
                                   std::string("B driverInitialize ") + driverFolder,
                                   std::string("S serverInitialize ") + serverFolder,
                                   "S methodTableProject .//project//",
                                   "S serverStart",
                                   "A driverExecute",
                                   "B driverExecute",
                                   "S serverStop",
                                   "A driverStop",
                                   "B driverStop",
                                   "S serverClose",
                                   "A driverClose",
                                   "B driverClose",
                               }));
    EXPECT_FALSE(contains(printed(), "Load setting failed"));
}

TEST_F(RuntimeProcessTest, SigquitDuringStartUpEndsInTheOrderlyShutdown)
{
    folder_.write("project/MainConfig.xml", "<Config><DriverExecute>On</DriverExecute></Config>");
    folder_.addDriver("libA.so");
    folder_.addServer("libS.so");

    start();
    // The drivers run; the servers wait 3 s before they start, or less: the
    // signal ends the wait.
    ASSERT_TRUE(waitForCall("A driverExecute")) << errors();
    std::chrono::milliseconds took{};
    EXPECT_EQ(endTimed(SIGQUIT, took), 0) << errors();
    EXPECT_LT(took.count(), 2000);

    EXPECT_EQ(folder_.calls(), (Calls{
                                   std::string("A driverInitialize ") + driverFolder,
                                   std::string("S serverInitialize ") + serverFolder,
                                   "S methodTableProject .//project//",
                                   "A driverExecute",
                                   "S serverStart",
                                   "S serverStop",
                                   "A driverStop",
                                   "S serverClose",
                                   "A driverClose",
                               }));
}

// A plug-in entry point that never returns holds neither the start-up nor
// the shutdown: the process ends with status 0 within 5 s of the signal,
// says that it cut the shutdown short, and what the plug-in had left in
// the standard output's buffer is written.
TEST_F(RuntimeProcessTest, AHangingPluginCallDoesNotHoldTheExit)
{
    folder_.addDriver("libA.so");
    folder_.addServer("libS.so");
    struct Case {
        const char* hangIn;
        const char* signalAfter;
        int sig;
    };
    const Case cases[] = {
        {"A driverInitialize", "A driverInitialize", SIGTERM},
        {"S serverStop", "S serverStart", SIGINT},
        {"A driverStop", "S serverStart", SIGQUIT},
        {"A driverClose", "S serverStart", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hangIn);
        std::remove(folder_.logPath().c_str());
        start({{"FAKE_HANG_IN", c.hangIn}});
        ASSERT_TRUE(testsupport::waitFor([&] {
            for (const std::string& call : folder_.calls())
                if (call.rfind(c.signalAfter, 0) == 0)
                    return true;
            return false;
        }, 60s)) << errors();
        std::chrono::milliseconds took{};
        EXPECT_EQ(endTimed(c.sig, took), 0) << errors();
        EXPECT_LT(took.count(), 5000);
        EXPECT_TRUE(contains(printed(), std::string(c.hangIn) + " hangs"));
        EXPECT_NE(errors().find("Shutdown still running after 4000 ms: the process ends now"), std::string::npos)
            << errors();
    }
}

// The variables stay valid until the process ends: the rule script and a
// D-Bus client may still use them while the runtime exits after the
// termination signal, and the exit status stays 0. Each case runs several
// times, as the end of the process races with those threads.
TEST_F(RuntimeProcessTest, SigtermWhileTheRuleScriptOrADBusClientUsesTheVariablesExitsWithZero)
{
    folder_.write("project/TagStore.xml",
                  "<DataTable><Data><Identifier>1</Identifier><NameId>A</NameId><Type>6</Type>"
                  "<Access>2</Access><DefaultValue>0</DefaultValue></Data></DataTable>");
    struct Case {
        const char* name;
        const char* rule;
        bool client;
    };
    const Case cases[] = {
        {"rule writes", "var i = 0; console.log('busy');\n"
         "while (true) { writeVariableValue('A', ++i); getVariableValue('A'); }\n",
         false},
        {"client writes", "console.log('busy');\n", true},
        // The FRAM functions reach a device object of the rule engine.
        {"rule reads FRAM", "console.log('busy');\nwhile (true) { read_fram_int(0); }\n", false},
    };
    struct Connection {
        explicit Connection(const std::string& address) { ipctest::connectClient(address); }
        ~Connection() { ipctest::disconnectClient(); }
    } connection(bus_.address());
    for (const Case& c : cases) {
        folder_.write("project/rule.js", c.rule);
        for (int run = 0; run < 4; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            start();
            std::unique_ptr<BusyWriter> writer;
            if (c.client)
                writer = std::make_unique<BusyWriter>("A", 100000);
            ASSERT_TRUE(testsupport::waitFor([&] { return contains(printed(), "busy"); }, 60s)) << errors();
            if (writer) {
                ASSERT_TRUE(testsupport::waitFor([&] { return writer->answered(); }, 60s)) << errors();
            }
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(end(SIGTERM), 0) << errors();
        }
    }
}

}  // namespace
