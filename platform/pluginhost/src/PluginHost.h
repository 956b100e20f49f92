// A small stand-in of the outside plug-in host: loads host plug-in files,
// creates each plug-in object through NewPluginClass and starts its work
// with RunThread; on shutdown calls StopThread on each and waits a grace
// period for the threads it was handed.
//
// The host owns the plug-in objects but never destroys them: IPlugin has no
// destructor, so the object could not be destroyed as its own class.
#pragma once

#include "plugin_abi/IPlugin.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class PluginHost {
public:
    // Loads `file` and starts its plug-in; false (with `error` filled) when
    // the file cannot be loaded or exports no NewPluginClass, or the factory
    // returns no object.
    bool load(const std::string& file, std::string& error);

    // Calls StopThread on every plug-in in load order (joining what it
    // returns), then waits up to `grace` for the threads RunThread returned.
    // True when all of them ended.
    bool stop(std::chrono::milliseconds grace);

    size_t size() const { return plugins_.size(); }

private:
    struct Loaded {
        void* library = nullptr;
        IPlugin* plugin = nullptr;
        std::thread run;
    };
    std::vector<Loaded> plugins_;
};
