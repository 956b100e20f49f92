// The plug-in class of libDalvren.plugin: RunThread starts the exporter,
// which has no stop and runs until the process ends.
#pragma once

#include "plugin_abi/IPlugin.h"

#include <thread>

namespace mssql {

class PluginMain : public IPlugin {
public:
    std::thread StartThread() override { return std::thread(); }
    std::thread RunThread() override;
    std::thread StopThread() override { return std::thread(); }
    void Run();
};

}  // namespace mssql
