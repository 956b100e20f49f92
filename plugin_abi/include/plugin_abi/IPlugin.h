// The interface of every plug-in of the outside plug-in host: the host
// creates the object through the exported factory NewPluginClass() and owns
// it from then on. The host relies on the layout: exactly three virtual
// operations in this order and no destructor.
#pragma once

#include <thread>

#define HOST_PLUGIN_API __attribute__((visibility("default")))

class IPlugin {
public:
    // Returns an empty thread object (some plug-ins start their work here).
    virtual std::thread StartThread() = 0;
    // Starts the plug-in's Run on a new thread and returns it.
    virtual std::thread RunThread() = 0;
    // Asks the plug-in's workers to stop where it has a stop; returns an
    // empty thread object.
    virtual std::thread StopThread() = 0;
};

extern "C" {
// Defined once by each host plug-in.
HOST_PLUGIN_API IPlugin* NewPluginClass();
}
