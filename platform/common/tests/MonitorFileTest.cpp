// The file watcher over a configuration folder below GATEWAY_ROOT.
#include "common/MonitorFile.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Standard error of this process goes to a file while the object lives.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path)
    {
        // Text still buffered belongs to the old target, so it is pushed out before descriptor 2
        // changes.
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile()
    {
        // Flushes while descriptor 2 still points at the file, so late messages land there and not
        // in the restored stream.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

}  // namespace

TEST(MonitorFile, ReportsChangesUntilStopped)
{
    testsupport::TempDir root;
    ::setenv("GATEWAY_ROOT", root.path().c_str(), 1);
    const std::string folder = root.file("app/Web/public/File");
    fs::create_directories(folder + "/IoT_Platform");
    const std::string log = root.file("stderr");
    {
        // Declared before the monitor, so it is destroyed after it and still catches what the
        // monitor prints on its way out.
        StderrToFile redirect(log);
        MonitorFile monitor;
        std::thread watcher([&] { monitor.MonitorModifyFile(); });
        // The watches are set up on the watcher's thread: write until the
        // change is seen.
        int round = 0;
        EXPECT_TRUE(testsupport::waitFor([&] {
            root.write("app/Web/public/File/IoT_Platform/MysqlConnection.json", std::to_string(++round));
            return testsupport::readFile(log).find("[MonitorFile] modified IoT_Platform/MysqlConnection.json") !=
                   std::string::npos;
        }));
        // This folder appears while the watcher is already running, so its report shows that new
        // subfolders are picked up after the start.
        fs::create_directories(folder + "/TCP_Module");
        EXPECT_TRUE(testsupport::waitFor([&] {
            root.write("app/Web/public/File/TCP_Module/Module.json", "{}");
            return testsupport::readFile(log).find("[MonitorFile] modified TCP_Module/Module.json") != std::string::npos;
        }));
        // Stop comes before join, which waits for the watcher's call to return; destroying a
        // thread that is still joinable would end the process.
        monitor.Stop();
        watcher.join();
    }
    ::unsetenv("GATEWAY_ROOT");
}

TEST(MonitorFile, ReturnsWhenTheFolderIsMissing)
{
    testsupport::TempDir root;
    ::setenv("GATEWAY_ROOT", root.path().c_str(), 1);
    MonitorFile monitor;
    // Runs on the test's own thread with nobody to call Stop, so the test finishes only if the
    // call returns by itself.
    monitor.MonitorModifyFile();
    ::unsetenv("GATEWAY_ROOT");
}
