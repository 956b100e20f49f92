// The run-drivers and stop-drivers callables handed to the method-table
// library, which may invoke them at any time on threads of its own.
//
// They hold the plug-in manager weakly: once the manager is gone they do
// nothing, and a call that overlaps its destruction keeps it alive until
// the call returns. The manager itself ignores them once its shutdown has
// begun.
#pragma once

#include "PluginManager.h"

#include <functional>
#include <memory>

class DriverCallables {
public:
    explicit DriverCallables(const std::shared_ptr<PluginManager>& manager);

    std::function<void()> run;   // PluginManager::runDrivers
    std::function<void()> stop;  // PluginManager::stopDrivers
};
