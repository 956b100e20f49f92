// Entry points of a runtime server plug-in, looked up by name.
#pragma once

#include "plugin_abi/DriverInterfaces.h"

extern "C" {
PLUGIN_API bool serverInitialize(const char* dir);
PLUGIN_API bool serverStart();
PLUGIN_API void serverStop();
PLUGIN_API void serverClose();
PLUGIN_API const char* getServerDescription();
PLUGIN_API const char* getServerVersion();
PLUGIN_API void getTALVIKLibrary();
}

PLUGIN_API extern MessageSink messge;
PLUGIN_API void registerMessage(MessageSink sink);
