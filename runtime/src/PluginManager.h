// The runtime's side of the plug-in interface: finds the driver and server
// libraries, binds them, initialises them on worker threads, executes the
// drivers, starts the servers, and stops and closes them at shutdown.
//
// Every operation holds the manager's mutex, so the run and stop callables
// that the method-table library may invoke from its own threads never
// overlap with loading, initialisation or shutdown. The mutex is recursive:
// a plug-in entry point may come back into the manager on the same thread
// through those callables. Once stopAllPlugins has begun, runDrivers and
// stopDrivers do nothing.
#pragma once

#include "PluginObject.h"

#include <memory>
#include <mutex>
#include <vector>

class PluginManager {
public:
    using PluginList = std::vector<std::unique_ptr<PluginObject>>;

    PluginManager();
    // Destroys the records; the libraries stay loaded.
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Binds every "./plugin/driver/*.so" and then every "./plugin/server/*.so",
    // in ascending path order; rejected libraries are left out.
    void loadPlugins();
    // Enlarges the process-wide default thread pool by 500 threads, then
    // initialises all drivers and after them all servers, in list order, on
    // threads of two private pools; returns when all have returned.
    void initializeAllPlugins();
    // Executes every driver that is not running.
    void runDrivers();
    // Starts every server.
    void startServers();
    // Stops every driver.
    void stopDrivers();
    // Stops every running server, then every running driver.
    void stopAllPlugins();
    // Closes every server, then every driver.
    void closeAllPlugins();

private:
    PluginList drivers_;
    PluginList servers_;
    std::recursive_mutex mutex_;
    bool shuttingDown_ = false;
};
