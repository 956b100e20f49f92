// libKestrin.plugin loaded by the plug-in host stand-in, with the device's
// paths below a temp folder.
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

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

namespace {

// How often `line` (a whole output line) stands in `text`.
size_t countLines(const std::string& text, const std::string& line)
{
    size_t count = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
        count += at == 0 || text[at - 1] == '\n';
    return count;
}

struct WatchedHost : HostRun {
    std::string watched(const std::string& relative) const { return root.file(std::string(kFolder) + "/" + relative); }
    // Waits until the watcher has printed `change` ("<event> <path>").
    bool reports(const std::string& change)
    {
        return waitFor([&] { return countLines(errors(), "[MonitorFile] " + change) > 0; }, std::chrono::seconds(30));
    }
    // Writes a file in the watched folder and waits for its report: every
    // change made before it has been reported by then.
    bool settled()
    {
        static int round = 0;
        return seesWrite("sentinel" + std::to_string(++round));
    }
};

}  // namespace

TEST(FileWatchPlugin, FoldersAreWatchedHoweverTheyArrive)
{
    WatchedHost run;
    fs::create_directories(run.watched(""));
    fs::create_directories(run.root.file("outside/x/y/z"));
    run.root.write("outside/x/y/z/file", "1");
    run.start();
    ASSERT_TRUE(run.settled()) << run.errors();

    // A folder renamed, then a file in it; a folder with a sub-folder
    // renamed.
    fs::create_directory(run.watched("d1"));
    fs::create_directories(run.watched("p/q"));
    ASSERT_TRUE(run.settled());
    fs::rename(run.watched("d1"), run.watched("d2"));
    fs::rename(run.watched("p"), run.watched("r"));
    run.root.write(std::string(kFolder) + "/d2/after", "1");
    run.root.write(std::string(kFolder) + "/r/q/inner", "1");
    EXPECT_TRUE(run.reports("modified d2/after")) << run.errors();
    EXPECT_TRUE(run.reports("modified r/q/inner")) << run.errors();

    // Nested folders and a file made before the watcher could add a watch
    // to any of them (its thread is held).
    run.host->signal(SIGSTOP);
    fs::create_directories(run.watched("a/b/c"));
    run.root.write(std::string(kFolder) + "/a/b/c/early", "1");
    run.host->signal(SIGCONT);
    for (const char* change : {"created a", "created a/b", "created a/b/c", "created a/b/c/early"})
        EXPECT_TRUE(run.reports(change)) << change << "\n" << run.errors();
    run.root.write(std::string(kFolder) + "/a/b/c/later", "1");
    EXPECT_TRUE(run.reports("modified a/b/c/later")) << run.errors();

    // A folder moved in with its sub-folders: what it holds is new here.
    fs::rename(run.root.file("outside/x"), run.watched("x"));
    for (const char* change : {"moved x", "created x/y", "created x/y/z", "created x/y/z/file"})
        EXPECT_TRUE(run.reports(change)) << change << "\n" << run.errors();
    run.root.write(std::string(kFolder) + "/x/y/z/new", "1");
    EXPECT_TRUE(run.reports("modified x/y/z/new")) << run.errors();

    // A folder moved out is no longer watched, under any path.
    fs::rename(run.watched("r"), run.root.file("outside/r"));
    run.root.write("outside/r/q/gone", "1");
    ASSERT_TRUE(run.settled());
    EXPECT_EQ(run.errors().find("gone"), std::string::npos) << run.errors();

    // Each change once, whether the scan or the event saw it first.
    const std::string errors = run.errors();
    for (const char* change : {"created a/b", "created a/b/c/early", "created x/y/z/file"})
        EXPECT_EQ(countLines(errors, std::string("[MonitorFile] ") + change), 1u) << change << "\n" << errors;
    EXPECT_EQ(run.terminate(), 0);
}

TEST(FileWatchPlugin, EveryChangeStaysOnOneLine)
{
    WatchedHost run;
    fs::create_directories(run.watched(""));
    run.start();
    ASSERT_TRUE(run.settled()) << run.errors();
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"two\nlines.json", "two\\nlines.json"},
        {"back\\slash\r", "back\\\\slash\\r"},
        {"bell\x07", "bell\\x07"},
    };
    for (const auto& c : cases) {
        run.root.write(std::string(kFolder) + "/" + c.name, "1");
        EXPECT_TRUE(run.reports("modified " + c.shown)) << run.errors();
    }
    EXPECT_EQ(run.terminate(), 0);
}

namespace {

// Removes a tree however deep (std::filesystem stops at PATH_MAX).
bool removeDeepTree(const std::string& path)
{
    Process rm({"rm", "-rf", path});
    return rm.wait(std::chrono::seconds(60)) == 0;
}

// Makes `levels` nested folders named `name` below `base` (relative to the
// folder, so the whole path may pass PATH_MAX); their relative path.
std::string makeNestedFolders(const std::string& base, const std::string& name, int levels)
{
    int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string relative;
    for (int i = 0; i < levels && folder >= 0; ++i) {
        ::mkdirat(folder, name.c_str(), 0755);
        const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = next;
        relative += (relative.empty() ? "" : "/") + name;
    }
    if (folder >= 0)
        ::close(folder);
    return relative;
}

}  // namespace

// A folder too deep to be watched is named, whether it is made on its own
// or found by the scan of a folder that arrived with it.
TEST(FileWatchPlugin, FoldersTooDeepToWatchAreNamed)
{
    WatchedHost run;
    fs::create_directories(run.watched(""));
    fs::create_directories(run.root.file("outside"));
    const std::string name(200, 'd');
    makeNestedFolders(run.root.file("outside"), name, 24);
    run.start();
    ASSERT_TRUE(run.settled()) << run.errors();

    // The first folder whose whole path reaches PATH_MAX cannot be watched.
    std::string tooDeep = name;
    while (run.watched(tooDeep).size() < PATH_MAX)
        tooDeep += "/" + name;
    const std::string notice = "cannot watch " + tooDeep + ": " + std::strerror(ENAMETOOLONG);

    ::rename(run.root.file("outside/" + name).c_str(), run.watched(name).c_str());
    EXPECT_TRUE(run.reports(notice)) << "moved in whole";

    const std::string below = tooDeep.substr(0, tooDeep.rfind('/'));
    ASSERT_TRUE(removeDeepTree(run.watched(name)));
    ASSERT_TRUE(run.settled());
    makeNestedFolders(run.watched(""), name, static_cast<int>(std::count(below.begin(), below.end(), '/')) + 1);
    ASSERT_TRUE(run.settled());
    const int parent = ::open(run.watched(below).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ::mkdirat(parent, name.c_str(), 0755);
    ::close(parent);
    EXPECT_TRUE(waitFor([&] { return countLines(run.errors(), "[MonitorFile] " + notice) == 2; },
        std::chrono::seconds(30))) << "made on its own";
    EXPECT_EQ(run.terminate(), 0);
    EXPECT_TRUE(removeDeepTree(run.root.file("app")));
}
