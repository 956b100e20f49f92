// The plug-in host stand-in as a process, driving test plug-ins.
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <csignal>

using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Starts the host on the given plug-ins, with their event log and its stderr in a folder of its
// own. Members are destroyed in reverse order, so the Process goes before the folder that holds
// its files.
struct HostRun {
    TempDir dir;
    ProcessOptions options;
    std::unique_ptr<Process> host;

    explicit HostRun(const std::vector<std::string>& plugins)
    {
        options.env["HOST_TEST_LOG"] = dir.file("events");
        options.stderrFile = dir.file("stderr");
        std::vector<std::string> argv{PLUGINHOST};
        argv.insert(argv.end(), plugins.begin(), plugins.end());
        host = std::make_unique<Process>(argv, options);
    }
    // Reads the log anew on each call, so waitFor can poll it while the host is still running.
    std::string events() const { return readFile(dir.file("events")); }
    std::string errors() const { return readFile(dir.file("stderr")); }
};

}  // namespace

TEST(PluginHost, RunsAPluginUntilTerminatedThenStopsIt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        // A new host and folder for each signal: the plug-in appends to its log, so a shared one
        // would still hold the first round's lines.
        HostRun run({STOPPABLE_PLUGIN});
        // The plug-in's own thread writes "running", so the signal goes out only once that thread
        // is at work. The host has blocked both signals by then, so one that arrives before its
        // sigwait stays pending and is not lost.
        ASSERT_TRUE(waitFor([&] { return run.events() == "new\nrun\nrunning\n"; }, std::chrono::seconds(30)))
            << run.events();
        EXPECT_TRUE(run.host->running());
        run.host->signal(sig);
        EXPECT_EQ(run.host->wait(std::chrono::seconds(30)), 0) << run.errors();
        // StartThread is never called: RunThread starts the work.
        EXPECT_EQ(run.events(), "new\nrun\nrunning\nstop\nended\n");
    }
}

TEST(PluginHost, SkipsFilesItCannotLoadAndEndsAfterAThreadThatIgnoresStop)
{
    // Two files that fail to load come first, to show that the host goes on to the third.
    HostRun run({"/nonexistent/libNone.plugin", NO_FACTORY_PLUGIN, STUCK_PLUGIN});
    ASSERT_TRUE(waitFor([&] { return run.events() == "new\nrun\nrunning\n"; }, std::chrono::seconds(30)))
        << run.events() << run.errors();
    // A plug-in that runs until the process ends (as the REST server does)
    // does not hold up the exit for long.
    const auto start = std::chrono::steady_clock::now();
    run.host->signal(SIGTERM);
    EXPECT_EQ(run.host->wait(std::chrono::seconds(60)), 0);
    // The host waits three seconds for the threads to end; the fourth is room for the rest of the
    // exit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // No "ended" line, since the thread was still running when the process exited.
    EXPECT_EQ(run.events(), "new\nrun\nrunning\nstop\n");
    const std::string errors = run.errors();
    EXPECT_NE(errors.find("[pluginhost] cannot load /nonexistent/libNone.plugin"), std::string::npos) << errors;
    EXPECT_NE(errors.find("no NewPluginClass in " NO_FACTORY_PLUGIN), std::string::npos) << errors;
    EXPECT_NE(errors.find("plug-in threads still running"), std::string::npos) << errors;
}

TEST(PluginHost, FailsWhenNothingLoads)
{
    HostRun run({NO_FACTORY_PLUGIN});
    // No signal is needed here: with nothing loaded the host returns before it reaches sigwait.
    EXPECT_EQ(run.host->wait(std::chrono::seconds(30)), 1);
    EXPECT_EQ(run.events(), "");
}
