// The plug-in object the host creates through NewPluginClass.
#pragma once

#include "plugin_abi/IPlugin.h"

class PluginMain : public IPlugin {
public:
    // Starts nothing.
    std::thread StartThread() override { return {}; }
    // A new thread running Run; the host owns it.
    std::thread RunThread() override;
    // The watcher has no stop of ours: it runs until it returns by itself
    // or the process ends.
    std::thread StopThread() override { return {}; }

    // Runs one Kestrin for as long as its watcher runs.
    void Run();
};
