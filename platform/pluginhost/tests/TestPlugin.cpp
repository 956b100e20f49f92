// A host plug-in that logs what the host does with it, one line per event,
// to the file named by HOST_TEST_LOG. Its RunThread thread runs until
// StopThread (unless built with IGNORES_STOP, when it runs forever).
#include "plugin_abi/IPlugin.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

std::mutex logMutex;

void note(const char* event)
{
    std::lock_guard<std::mutex> lock(logMutex);
    if (const char* path = std::getenv("HOST_TEST_LOG"))
        std::ofstream(path, std::ios::app) << event << '\n';
}

class TestPlugin : public IPlugin {
public:
    TestPlugin() { note("new"); }
    std::thread StartThread() override
    {
        note("start");
        return {};
    }
    std::thread RunThread() override
    {
        note("run");
        return std::thread([this] {
            note("running");
#ifdef IGNORES_STOP
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
#else
            while (!stopped_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            note("ended");
#endif
        });
    }
    std::thread StopThread() override
    {
        note("stop");
        stopped_ = true;
        return {};
    }

private:
    std::atomic<bool> stopped_{false};
};

}  // namespace

#ifndef WITHOUT_FACTORY
IPlugin* NewPluginClass()
{
    return new TestPlugin;
}
#endif
