// The plug-in class of libFerrun.plugin: RunThread starts the exporter,
// StopThread clears the running flag its workers watch and stops the
// exporter's waits and connections. It cannot be restarted.
#pragma once

#include "ferrun/ZQ_7400.h"
#include "plugin_abi/IPlugin.h"

#include <atomic>
#include <thread>

namespace ferrun {

class PluginMain : public IPlugin {
public:
    std::thread StartThread() override;
    std::thread RunThread() override;
    std::thread StopThread() override;
    // Runs the exporter until its workers saw the flag cleared.
    void Run();

private:
    std::atomic<bool> running{true};
    ZQ_7400 exporter;
};

}  // namespace ferrun
