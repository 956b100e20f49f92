// Entry points of a runtime driver plug-in. The runtime looks the unmangled
// ones up by name; a missing one makes it drop the library.
#pragma once

#include "plugin_abi/DriverInterfaces.h"

#include <vector>

extern "C" {
PLUGIN_API bool driverInitialize(const char* dir);
PLUGIN_API void driverExecute();
PLUGIN_API void driverStop();
PLUGIN_API void driverClose();
PLUGIN_API void getAllTask(std::vector<AbstractTask*>& tasks);
PLUGIN_API unsigned getTaskCount();
PLUGIN_API AbstractTask* getTask(unsigned id);
PLUGIN_API void removeAllTask();
PLUGIN_API const char* getDriverDescription();
PLUGIN_API const char* getDriverVersion();
// Marks the library as a plug-in of this system; does nothing.
PLUGIN_API void getTALVIKLibrary();
}

// The message sink (spelled so) and its registration; mangled names.
PLUGIN_API extern MessageSink messge;
PLUGIN_API void nullMessage(const char* description, unsigned taskId, const char* text);
PLUGIN_API void registerMessage(MessageSink sink);
