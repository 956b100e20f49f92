// The plug-in object the host creates through NewPluginClass.
#pragma once

#include "plugin_abi/IPlugin.h"

class PluginMain : public IPlugin {
public:
    // Starts nothing.
    std::thread StartThread() override { return {}; }
    // A new thread running Run; the host owns it.
    std::thread RunThread() override;
    // Nothing stops the server once it runs.
    std::thread StopThread() override { return {}; }

    // Runs the start-up and then serves for the life of the process.
    void Run();
};
