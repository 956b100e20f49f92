/*
 * Drives the plug-in records through load, initialise, execute, stop and close, with drivers and
 * servers in separate lists. Initialisation runs on pool threads while the caller waits; the other
 * steps run on the calling thread. One recursive mutex guards both lists and the shutdown flag.
 */
#include "PluginManager.h"

#include <Poco/Glob.h>
#include <Poco/Path.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include <set>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Initialises every record of one list, in list order, on a pool thread,
// holding the manager's mutex meanwhile.
class worker : public Poco::Runnable {
public:
    worker(PluginManager::PluginList& list, std::recursive_mutex& mutex) : list_(list), mutex_(mutex) {}

    void run() override
    {
        Lock lock(mutex_);
        for (auto& record : list_)
            record->initialize();
    }

private:
    PluginManager::PluginList& list_;
    std::recursive_mutex& mutex_;
};

template <class Record>
void loadFolder(const std::string& folder, PluginManager::PluginList& list)
{
    // The set gives the sorted order in which the libraries are bound.
    std::set<std::string> matches;
    Poco::Glob::glob(folder + "*" + Poco::SharedLibrary::suffix(), matches);
    for (const std::string& match : matches) {
        // Glob drops the leading "./"; the record keeps the folder as given,
        // which is also how its messages name it.
        auto record = std::make_unique<Record>(folder + Poco::Path(match).getFileName());
        // A record that did not load is destroyed at the end of this round.
        if (record->loaded())
            list.push_back(std::move(record));
    }
}

void initializeOnPool(PluginManager::PluginList& list, std::recursive_mutex& mutex)
{
    Poco::ThreadPool pool(1, 20, 60);
    worker initializer(list, mutex);
    pool.start(initializer);
    // The worker and the list are used by reference, so this must not return before the pool
    // thread is done.
    pool.joinAll();
}

}  // namespace

PluginManager::PluginManager() = default;

PluginManager::~PluginManager() = default;

void PluginManager::loadPlugins()
{
    Lock lock(mutex_);
    loadFolder<DriverObject>("./plugin/driver/", drivers_);
    loadFolder<ServerObject>("./plugin/server/", servers_);
}

void PluginManager::initializeAllPlugins()
{
    // The plug-ins run their polling tasks and activities on this pool.
    Poco::ThreadPool::defaultPool().addCapacity(500);
    // Called without holding the mutex: the worker locks it on another thread while this one waits
    // in joinAll, so holding it here would deadlock.
    initializeOnPool(drivers_, mutex_);
    initializeOnPool(servers_, mutex_);
}

void PluginManager::runDrivers()
{
    Lock lock(mutex_);
    if (shuttingDown_)
        return;
    for (auto& driver : drivers_) {
        if (!driver->running())
            driver->execute();
    }
}

void PluginManager::startServers()
{
    Lock lock(mutex_);
    for (auto& server : servers_)
        server->execute();
}

void PluginManager::stopDrivers()
{
    Lock lock(mutex_);
    if (shuttingDown_)
        return;
    // Stops each driver without asking whether it runs, unlike stopAllPlugins.
    for (auto& driver : drivers_)
        driver->stop();
}

void PluginManager::stopAllPlugins()
{
    Lock lock(mutex_);
    // Set before the first stop, so a plug-in that calls back into runDrivers while it is being
    // stopped cannot start drivers again.
    shuttingDown_ = true;
    for (auto& server : servers_) {
        if (server->running())
            server->stop();
    }
    for (auto& driver : drivers_) {
        if (driver->running())
            driver->stop();
    }
}

void PluginManager::closeAllPlugins()
{
    Lock lock(mutex_);
    for (auto& server : servers_)
        server->close();
    for (auto& driver : drivers_)
        driver->close();
}
