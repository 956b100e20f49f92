// The service's failure messages, each from a service process of its own
// (IpcServiceHost) on the test's bus, where the in-process service of
// IpcServiceTest.cpp already owns the name.
#include "testsupport/Support.h"

#include <gtest/gtest.h>

namespace {

// Starts the host and waits until its standard error holds `message`.
void expectHostReports(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& message)
{
    testsupport::TempDir dir;
    testsupport::ProcessOptions options;
    options.env = env;
    options.stderrFile = dir.file("stderr.txt");
    testsupport::Process host(argv, options);
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readFile(options.stderrFile).find(message) != std::string::npos; },
        std::chrono::seconds(60)))
        << testsupport::readFile(options.stderrFile);
    // The loop keeps running after the failure.
    EXPECT_TRUE(host.running());
}

TEST(IpcServiceProcess, NameAlreadyOwned)
{
    expectHostReports({IPC_SERVICE_HOST}, {}, "Could not aquire name\n");
}

TEST(IpcServiceProcess, NoSessionBus)
{
    testsupport::TempDir dir;
    expectHostReports({IPC_SERVICE_HOST}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus")}},
                      "Could not aquire name\n");
}

TEST(IpcServiceProcess, ObjectPathAlreadyTaken)
{
    expectHostReports({IPC_SERVICE_HOST, "--occupy-object"}, {}, "Could not register service\n");
}

}  // namespace
