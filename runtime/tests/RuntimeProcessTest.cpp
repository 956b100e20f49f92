// The runtime program as a process: started in a working folder laid out
// like the installation, on a private session bus, with fake plug-ins that
// record their calls; ended by a termination signal. Each start costs the
// program's 3 s wait before the servers, so each test checks several things
// of one run.
#include "WorkingFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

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
    // The drivers run; the servers wait 3 s before they start.
    ASSERT_TRUE(waitForCall("A driverExecute")) << errors();
    EXPECT_EQ(end(SIGQUIT), 0) << errors();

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

}  // namespace
