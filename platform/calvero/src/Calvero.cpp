#include "calvero/Calvero.h"

#include <mutex>

namespace {

// Library state, built on first use and kept until the process ends: the
// callables may be invoked from other threads while the process exits.
struct Registry {
    std::mutex mutex;
    std::string projectDirectory;
    std::function<void()>* run = nullptr;
    std::function<void()>* stop = nullptr;
};

Registry& registry()
{
    static auto* r = new Registry;
    return *r;
}

void invoke(std::function<void()>* Registry::*slot)
{
    std::function<void()>* callable;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        callable = registry().*slot;
    }
    // Called outside the lock: the callable may take long (starting or
    // stopping drivers) and may itself come back into this library.
    if (callable != nullptr && *callable)
        (*callable)();
}

}  // namespace

extern "C" {

bool initializeMethodByXML(const char* projectDir)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().projectDirectory = projectDir != nullptr ? projectDir : "";
    return true;
}

void register_sys_driver_run(std::function<void()>& run)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().run = &run;
}

void register_sys_driver_stop(std::function<void()>& stop)
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().stop = &stop;
}

void calveroInvokeRun()
{
    invoke(&Registry::run);
}

void calveroInvokeStop()
{
    invoke(&Registry::stop);
}

}  // extern "C"

std::string calveroProjectDirectory()
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    return registry().projectDirectory;
}
