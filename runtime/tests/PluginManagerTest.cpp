// The plug-in manager with real plug-in libraries: the fake plug-ins record
// their calls, the frame test drivers show that plug-ins keep their own
// globals.
#include "DriverCallables.h"
#include "PluginManager.h"
#include "WorkingFolder.h"

#include "calvero/Calvero.h"
#include "plugin_abi/DriverInterfaces.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using Calls = std::vector<std::string>;

// Runs in the working folder, with the run and stop callables registered
// with the method-table library as the runtime does.
class PluginManagerTest : public ::testing::Test {
protected:
    // The manager looks for plug-ins below the current folder, so the folder changes before a test
    // loads anything. The variable FAKE_SERVER_RUNS_DRIVERS is cleared because one test sets it
    // and the environment lasts for the whole process.
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
        setenv("FAKE_PLUGIN_LOG", folder_.logPath().c_str(), 1);
        unsetenv("FAKE_SERVER_RUNS_DRIVERS");
        register_sys_driver_run(callables_.run);
        register_sys_driver_stop(callables_.stop);
    }

    void TearDown() override
    {
        // Empty functions replace the registered ones before callables_ is destroyed with the
        // fixture. This one is static and so outlives each test.
        static std::function<void()> none;
        register_sys_driver_run(none);
        register_sys_driver_stop(none);
        // Leave the working folder before folder_ is destroyed.
        std::filesystem::current_path(previous_);
    }

    WorkingFolder folder_;
    std::filesystem::path previous_;
    // Must be declared before callables_, whose initialiser uses it: members are initialised in
    // the order of their declaration.
    std::shared_ptr<PluginManager> manager_ = std::make_shared<PluginManager>();
    DriverCallables callables_{manager_};
};

TEST_F(PluginManagerTest, AcceptsMarkedCompleteLibrariesAndDrivesThemInPathOrder)
{
    // B is added before A, so the order in the log can come only from sorting by path.
    folder_.addDriver("libB.so");
    folder_.addDriver("libA.so");
    folder_.addDriver("libNoMarker.so");
    folder_.addDriver("libNoVersion.so");
    // Stored under a name that does not end in ".so". It is passed over without a message, and no
    // FailInit call appears in the log.
    folder_.addDriver("libFailInit.so", "libA.so.1");
    folder_.write("plugin/driver/libbroken.so", "not a shared library");
    folder_.addServer("libS.so");

    testing::internal::CaptureStdout();
    manager_->loadPlugins();
    // A library without the marker is skipped silently, while one with no version and one that
    // cannot be loaded are reported.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Load./plugin/driver/libNoVersion.so failed\n"
              "Load./plugin/driver/libbroken.so failed\n");

    manager_->initializeAllPlugins();
    manager_->runDrivers();
    manager_->startServers();
    manager_->stopAllPlugins();
    manager_->closeAllPlugins();

    // Drivers come before servers when starting, and servers before drivers when stopping and
    // closing, so a server is gone before the drivers it may call. Within each group the path
    // order holds in both directions.
    EXPECT_EQ(folder_.calls(), (Calls{
                                   "A driverInitialize .//project//plugin//driver//",
                                   "B driverInitialize .//project//plugin//driver//",
                                   "S serverInitialize .//project//plugin//server//",
                                   "A driverExecute",
                                   "B driverExecute",
                                   "S serverStart",
                                   "S serverStop",
                                   "A driverStop",
                                   "B driverStop",
                                   "S serverClose",
                                   "A driverClose",
                                   "B driverClose",
                               }));
}

TEST_F(PluginManagerTest, DriversNeverExecutedAreNotStoppedButAllAreClosed)
{
    folder_.addDriver("libA.so");
    folder_.addDriver("libFailInit.so");
    folder_.addServer("libS.so");
    manager_->loadPlugins();
    manager_->initializeAllPlugins();
    // As with DriverExecute false: the servers start, the drivers do not.
    manager_->startServers();
    manager_->stopAllPlugins();
    manager_->closeAllPlugins();

    // A gets no driverStop, because it was never executed. FailInit is closed although its
    // initialisation failed, so closing depends on loading alone.
    EXPECT_EQ(folder_.calls(), (Calls{
                                   "A driverInitialize .//project//plugin//driver//",
                                   "FailInit driverInitialize .//project//plugin//driver//",
                                   "S serverInitialize .//project//plugin//server//",
                                   "S serverStart",
                                   "S serverStop",
                                   "S serverClose",
                                   "A driverClose",
                                   "FailInit driverClose",
                               }));
}

TEST_F(PluginManagerTest, RunDriversSkipsRunningAndUninitialisedDrivers)
{
    folder_.addDriver("libA.so");
    folder_.addDriver("libFailInit.so");
    manager_->loadPlugins();
    manager_->initializeAllPlugins();

    manager_->runDrivers();
    // The second run finds A already running and does nothing. Stopping is different: both stop
    // calls reach the plug-in, and after them a new run executes it again.
    manager_->runDrivers();
    manager_->stopDrivers();
    manager_->stopDrivers();
    manager_->runDrivers();

    EXPECT_EQ(folder_.calls(), (Calls{
                                   "A driverInitialize .//project//plugin//driver//",
                                   "FailInit driverInitialize .//project//plugin//driver//",
                                   "A driverExecute",
                                   "A driverStop",
                                   "A driverStop",
                                   "A driverExecute",
                               }));
}

TEST_F(PluginManagerTest, CallablesReachTheManagerOnlyUntilShutdownBegins)
{
    // Set before the server plug-in is loaded and started, so its entry points find it.
    setenv("FAKE_SERVER_RUNS_DRIVERS", "1", 1);
    folder_.addDriver("libA.so");
    folder_.addServer("libS.so");
    manager_->loadPlugins();
    manager_->initializeAllPlugins();

    manager_->startServers();  // serverStart runs the drivers through the callable, on this thread
    // While the plug-ins are in use, both callables work: A is stopped and executed once more.
    calveroInvokeStop();
    calveroInvokeRun();
    manager_->stopAllPlugins();  // serverStop's call of the run callable does nothing
    // From here on neither callable may reach a driver, first with the manager stopped, then
    // closed, then released by the test.
    calveroInvokeRun();
    calveroInvokeStop();
    manager_->closeAllPlugins();
    manager_.reset();
    calveroInvokeRun();
    calveroInvokeStop();

    // A is executed twice, once from serverStart and once through the run callable. Its second
    // driverStop comes from stopAllPlugins, and nothing follows the last driverClose.
    EXPECT_EQ(folder_.calls(), (Calls{
                                   "A driverInitialize .//project//plugin//driver//",
                                   "S serverInitialize .//project//plugin//server//",
                                   "S serverStart",
                                   "A driverExecute",
                                   "A driverStop",
                                   "A driverExecute",
                                   "S serverStop",
                                   "A driverStop",
                                   "S serverClose",
                                   "A driverClose",
                               }));
}

TEST_F(PluginManagerTest, CallablesFromAnotherThreadNeverOverlapTheShutdown)
{
    folder_.addDriver("libA.so");
    folder_.addServer("libS.so");
    manager_->loadPlugins();
    manager_->initializeAllPlugins();
    manager_->runDrivers();
    manager_->startServers();

    std::atomic<bool> done{false};
    std::atomic<unsigned> rounds{0};
    // Plays the part of the library, stopping and running the drivers without pause while the main
    // thread shuts down.
    std::thread library([&] {
        while (!done) {
            calveroInvokeStop();
            calveroInvokeRun();
            ++rounds;
        }
    });
    // Waits until the calls are well under way, so the shutdown really meets them.
    ASSERT_TRUE(testsupport::waitFor([&] { return rounds > 20; }));
    manager_->stopAllPlugins();
    manager_->closeAllPlugins();
    manager_.reset();
    unsigned afterShutdown = rounds;
    // More than 20 further rounds must pass after the manager is released; the log check below
    // shows that none of them reached a driver.
    EXPECT_TRUE(testsupport::waitFor([&] { return rounds > afterShutdown + 20; }));
    done = true;
    library.join();

    Calls calls = folder_.calls();
    auto stop = std::find(calls.begin(), calls.end(), "S serverStop");
    ASSERT_NE(stop, calls.end());
    Calls shutdown(stop, calls.end());
    // Two endings are right, depending on where the shutdown cut in. If A was running,
    // stopAllPlugins stops it. If the library had just stopped it, there is no second stop. A
    // driverExecute after serverStop matches neither.
    Calls stoppingA = {"S serverStop", "A driverStop", "S serverClose", "A driverClose"};
    Calls aAlreadyStopped = {"S serverStop", "S serverClose", "A driverClose"};
    EXPECT_TRUE(shutdown == stoppingA || shutdown == aAlreadyStopped) << testing::PrintToString(shutdown);
    if (shutdown == aAlreadyStopped) {
        EXPECT_EQ(*(stop - 1), "A driverStop");  // the library's own stop came last
    }
}

TEST_F(PluginManagerTest, AnEntryPointThatThrowsIsReportedAndTheOthersCarryOn)
{
    folder_.addDriver("libA.so");
    folder_.addDriver("libThrows.so");
    // The second argument is the file name in the folder. "libZ.so" sorts after "libThrows.so", so
    // B shows that the loop continued past the exception.
    folder_.addDriver("libB.so", "libZ.so");  // runs after libThrows.so
    manager_->loadPlugins();
    manager_->initializeAllPlugins();

    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(manager_->runDrivers());
    // The message names the entry point and the file and ends with the exception's own text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "driverExecute of ./plugin/driver/libThrows.so failed: no thread available\n");
    manager_->stopAllPlugins();

    Calls calls = folder_.calls();
    // The first three entries are the initialisations, one for each driver.
    Calls tail(calls.begin() + 3, calls.end());
    // Throws is stopped like the others: a driver whose execution threw still counts as one to
    // stop.
    EXPECT_EQ(tail, (Calls{"A driverExecute", "Throws driverExecute", "B driverExecute", "A driverStop",
                           "Throws driverStop", "B driverStop"}));
}

TEST_F(PluginManagerTest, MissingPluginFoldersLeaveNothingToDo)
{
    // Removes the driver and the server folder together. Each step must then finish without output
    // and without a plug-in call.
    std::filesystem::remove_all(folder_.path() + "/plugin");
    testing::internal::CaptureStdout();
    manager_->loadPlugins();
    manager_->initializeAllPlugins();
    manager_->runDrivers();
    manager_->startServers();
    manager_->stopAllPlugins();
    manager_->closeAllPlugins();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(folder_.calls().empty());
}

// FrameA and FrameB are the same driver code, each with its own message
// sink `messge`. A sink set in FrameA must not reach FrameB's tasks, which
// it would if FrameB's code bound to FrameA's globals.
TEST_F(PluginManagerTest, PluginsKeepTheirOwnGlobals)
{
    folder_.addDriver("libFrameA.so");
    folder_.addDriver("libFrameB.so");
    for (const char* name : {"FrameA", "FrameB"}) {
        // Each driver gets a task with the same ID but a text of its own, so a received message
        // shows which driver sent it.
        folder_.write(std::string("project/plugin/driver/") + name + ".dri",
                      std::string("<FrameTestDriver><Task><TaskID>1</TaskID><Message>from ") + name +
                          "</Message></Task></FrameTestDriver>");
    }
    manager_->loadPlugins();

    std::mutex mutex;
    std::vector<std::string> received;
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so this is the manager's
    // own copy and not a second one. The handle still counts as a reference and needs the dlclose
    // below.
    void* frameA = dlopen("./plugin/driver/libFrameA.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(frameA, nullptr);
    auto* sinkOfA = static_cast<MessageSink*>(dlsym(frameA, "messge"));
    ASSERT_NE(sinkOfA, nullptr);
    *sinkOfA = [&](const char* description, unsigned, const char* text) {
        // The tasks send from their own threads, so the list needs a lock.
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(std::string(description) + ": " + text);
    };

    // The sink is in place before the drivers run; otherwise the first message could be missed.
    manager_->initializeAllPlugins();
    manager_->runDrivers();
    manager_->stopAllPlugins();  // each task has sent its message before its thread ends

    *sinkOfA = MessageSink();
    dlclose(frameA);
    // The task threads have ended, so the list is read without the lock. With shared globals "from
    // FrameB" would be here as well.
    EXPECT_EQ(received, (std::vector<std::string>{"FrameA: from FrameA"}));
}

}  // namespace
