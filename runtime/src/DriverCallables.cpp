/*
 * Turns two member functions into callables that lock a weak pointer for each call; a shared
 * pointer would keep the manager alive as long as the callables.
 */
#include "DriverCallables.h"

namespace {

std::function<void()> bindWeakly(const std::shared_ptr<PluginManager>& manager, void (PluginManager::*operation)())
{
    return [weak = std::weak_ptr<PluginManager>(manager), operation] {
        if (std::shared_ptr<PluginManager> alive = weak.lock())
            ((*alive).*operation)();
    };
}

}  // namespace

DriverCallables::DriverCallables(const std::shared_ptr<PluginManager>& manager)
    : run(bindWeakly(manager, &PluginManager::runDrivers)), stop(bindWeakly(manager, &PluginManager::stopDrivers))
{
}
