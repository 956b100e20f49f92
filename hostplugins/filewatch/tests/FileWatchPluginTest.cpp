// libKestrin.plugin loaded by the plug-in host stand-in, with the device's
// paths below a temp folder.
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace fs = std::filesystem;

using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

constexpr const char* kFolder = "app/Web/public/File";
constexpr const char* kStillRunning = "[pluginhost] plug-in threads still running";

struct HostRun {
    TempDir root;
    std::unique_ptr<Process> host;

    void start()
    {
        ProcessOptions options;
        options.env["GATEWAY_ROOT"] = root.path();
        options.stderrFile = root.file("stderr");
        host = std::make_unique<Process>(std::vector<std::string>{PLUGINHOST_PATH, KESTRIN_PLUGIN_PATH}, options);
    }
    std::string errors() const { return readFile(root.file("stderr")); }

    // The host has loaded the plug-in (it blocks its stop signals before).
    bool pluginLoaded() const
    {
        return readFile("/proc/" + std::to_string(host->pid()) + "/maps").find("libKestrin.plugin") !=
               std::string::npos;
    }
    // Threads of the host process.
    size_t threads() const
    {
        const fs::path tasks = "/proc/" + std::to_string(host->pid()) + "/task";
        std::error_code error;
        size_t count = 0;
        for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error))
            ++count;
        return count;
    }

    // The watch is set up on the plug-in's thread: writes the file until
    // the watcher reports it.
    bool seesWrite(const std::string& relative)
    {
        int round = 0;
        return waitFor(
            [&] {
                root.write(std::string(kFolder) + "/" + relative, std::to_string(++round));
                return errors().find("[MonitorFile] modified " + relative) != std::string::npos;
            },
            std::chrono::seconds(30));
    }

    // Ends the host the way the system does; its exit status.
    int terminate()
    {
        host->signal(SIGTERM);
        return host->wait(std::chrono::seconds(60));
    }
};

}  // namespace

TEST(FileWatchPlugin, ReportsChangesUntilTheHostEnds)
{
    HostRun run;
    fs::create_directories(run.root.file(kFolder) + "/IoT_Platform");
    run.start();
    ASSERT_TRUE(run.seesWrite("IoT_Platform/PostgreSQLConnection.json")) << run.errors();
    // The host's thread and the plug-in's one watcher thread.
    EXPECT_EQ(run.threads(), 2u);

    // Stopping the plug-in does not stop the watcher: the host ends with the
    // plug-in's thread still watching.
    EXPECT_EQ(run.terminate(), 0);
    EXPECT_NE(run.errors().find(kStillRunning), std::string::npos) << run.errors();
}

TEST(FileWatchPlugin, ThreadEndsWhenTheWatcherReturnsWhileTheHostRunsOn)
{
    // The folder is missing at start, or removed while it is watched.
    for (bool removeWhileWatched : {false, true}) {
        SCOPED_TRACE(removeWhileWatched ? "folder removed while watched" : "folder missing at start");
        HostRun run;
        if (removeWhileWatched)
            fs::create_directories(run.root.file(kFolder));
        run.start();
        ASSERT_TRUE(waitFor([&] { return run.pluginLoaded(); }, std::chrono::seconds(30))) << run.errors();
        if (removeWhileWatched) {
            ASSERT_TRUE(run.seesWrite("WebSetting.json")) << run.errors();
            fs::remove_all(run.root.file(kFolder));
        }
        // The plug-in's thread ends; the host's own thread waits on.
        EXPECT_TRUE(waitFor([&] { return run.threads() == 1; }, std::chrono::seconds(30))) << run.threads();
        EXPECT_TRUE(run.host->running());
        EXPECT_EQ(run.terminate(), 0);
        EXPECT_EQ(run.errors().find(kStillRunning), std::string::npos) << run.errors();
    }
}
