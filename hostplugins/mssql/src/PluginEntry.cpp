// The factory the plug-in host looks up by name.
#include "mssql/PluginMain.h"

extern "C" HOST_PLUGIN_API IPlugin* NewPluginClass() { return new mssql::PluginMain(); }
