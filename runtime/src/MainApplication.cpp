#include "MainApplication.h"

#include "ConfigManager.h"
#include "DriverCallables.h"
#include "PluginManager.h"
#include "ZQ_IPC_Service.h"

#include "calvero/Calvero.h"
#include "rule/rule.h"
#include "tagstore/TagStore.h"

#include <malloc.h>

#include <thread>

namespace {

const char* const projectFolder = ".//project//";

// The callables registered with the method-table library. Never destroyed:
// the library may keep references to them and invoke them until the
// process ends, long after the plug-in manager is gone.
DriverCallables* driverCallables = nullptr;

}  // namespace

MainApplication::MainApplication(const TerminationWatch& termination) : termination_(termination) {}

MainApplication::~MainApplication() = default;

void MainApplication::initialize(Poco::Util::Application& self)
{
    loadConfiguration();  // the framework's own files; nothing of them is used
    ServerApplication::initialize(self);
}

void MainApplication::uninitialize()
{
    ServerApplication::uninitialize();
}

int MainApplication::main(const std::vector<std::string>&)
{
    ConfigManager config;
    initializeVariableByXML(projectFolder);
    initializeMethodByXML(projectFolder);

    auto manager = std::make_shared<PluginManager>();
    driverCallables = new DriverCallables(manager);
    register_sys_driver_run(driverCallables->run);
    register_sys_driver_stop(driverCallables->stop);

    manager->loadPlugins();
    manager->initializeAllPlugins();
    std::thread(runVariableService).detach();
    if (config.DriverExecute)
        manager->runDrivers();
    // The servers start 3 s after the drivers, or at once when a
    // termination signal came first (and are then stopped right away).
    termination_.waitFor(std::chrono::seconds(3));
    manager->startServers();
    // Reading the project and the plug-ins' files took far more memory than
    // running needs; what start-up freed goes back to the system.
    malloc_trim(0);
    std::thread(run_js).detach();

    termination_.wait();
    quitVariableService();
    manager->stopAllPlugins();
    manager->closeAllPlugins();
    return EXIT_OK;
}
