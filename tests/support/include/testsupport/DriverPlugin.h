// A driver plug-in loaded by path the way the runtime loads it (dlopen,
// then its entry points bound by name); header-only so that only the tests
// that use it need plugin_abi and libdl.
#pragma once

#include "plugin_abi/DriverEntryPoints.h"
#include "testsupport/Support.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace testsupport {

class DriverPlugin {
public:
    explicit DriverPlugin(const char* path)
    {
        handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            throw std::runtime_error(::dlerror());
        bind(initializeAt, "driverInitialize");
        bind(execute, "driverExecute");
        bind(stop, "driverStop");
        bind(close, "driverClose");
        bind(allTasks, "getAllTask");
        bind(taskCount, "getTaskCount");
        bind(task, "getTask");
        bind(removeAll, "removeAllTask");
        bind(description, "getDriverDescription");
        bind(version, "getDriverVersion");
        bind(marker, "getTALVIKLibrary");
    }
    // Like the runtime, never unloaded; the tasks are removed.
    ~DriverPlugin() { removeAll(); }
    DriverPlugin(const DriverPlugin&) = delete;
    DriverPlugin& operator=(const DriverPlugin&) = delete;

    bool initialize(const TempDir& dir) { return initializeAt((dir.path() + "/").c_str()); }

    void* symbol(const char* name) { return ::dlsym(handle_, name); }

    // Binds `function` to the exported symbol `name`; throws when it is missing.
    template <class F>
    void bind(F& function, const char* name)
    {
        function = reinterpret_cast<F>(::dlsym(handle_, name));
        if (function == nullptr)
            throw std::runtime_error(std::string("missing ") + name);
    }

    decltype(&driverInitialize) initializeAt = nullptr;
    decltype(&driverExecute) execute = nullptr;
    decltype(&driverStop) stop = nullptr;
    decltype(&driverClose) close = nullptr;
    decltype(&getAllTask) allTasks = nullptr;
    decltype(&getTaskCount) taskCount = nullptr;
    decltype(&getTask) task = nullptr;
    decltype(&removeAllTask) removeAll = nullptr;
    decltype(&getDriverDescription) description = nullptr;
    decltype(&getDriverVersion) version = nullptr;
    decltype(&getTALVIKLibrary) marker = nullptr;

private:
    void* handle_ = nullptr;
};

}  // namespace testsupport
