/*
 * Loads plug-in libraries, starts each plug-in's thread and later stops them within a time limit.
 * Loading appends to a shared list only once the plug-in has started, so stopping walks fully
 * started entries in load order. Stopping moves the thread handles out of that list.
 */
#include "PluginHost.h"

#include <condition_variable>
#include <mutex>

#include <dlfcn.h>

bool PluginHost::load(const std::string& file, std::string& error)
{
    // RTLD_NOW makes unresolved functions fail here, not in a later call; RTLD_LOCAL keeps one
    // plug-in's symbols from resolving another's.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = ::dlerror();
        return false;
    }
    using Factory = IPlugin* (*)();
    auto factory = reinterpret_cast<Factory>(::dlsym(library, "NewPluginClass"));
    if (factory == nullptr) {
        error = "no NewPluginClass in " + file;
        ::dlclose(library);
        return false;
    }
    IPlugin* plugin = factory();
    if (plugin == nullptr) {
        // The library stays loaded: the factory may have started something.
        error = "NewPluginClass of " + file + " returned no object";
        return false;
    }
    Loaded loaded;
    loaded.library = library;
    loaded.plugin = plugin;
    loaded.run = plugin->RunThread();
    plugins_.push_back(std::move(loaded));
    return true;
}

bool PluginHost::stop(std::chrono::milliseconds grace)
{
    // The grace period starts only after this loop; these joins have no limit.
    for (Loaded& loaded : plugins_) {
        std::thread stopped = loaded.plugin->StopThread();
        if (stopped.joinable())
            stopped.join();
    }

    // std::thread has no timed join: one joiner per run thread reports when
    // its thread has ended.
    struct Ended {
        std::mutex mutex;
        std::condition_variable cv;
        size_t count = 0;
    };
    // Shared ownership, because a detached joiner may still lock and count after this function has
    // returned.
    auto ended = std::make_shared<Ended>();
    std::vector<std::thread> joiners;
    for (Loaded& loaded : plugins_) {
        if (!loaded.run.joinable())
            continue;
        joiners.emplace_back([ended, run = std::move(loaded.run)]() mutable {
            run.join();
            std::lock_guard<std::mutex> lock(ended->mutex);
            ++ended->count;
            ended->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(ended->mutex);
    // With three plug-ins, one without a joinable thread, this waits for a count of 2; with no
    // joiners, 0 equals 0 and it returns true at once.
    const bool all = ended->cv.wait_for(lock, grace, [&] { return ended->count == joiners.size(); });
    lock.unlock();
    for (std::thread& joiner : joiners) {
        // A joiner still waiting is left to the end of the process.
        if (all)
            joiner.join();
        else
            joiner.detach();
    }
    return all;
}
