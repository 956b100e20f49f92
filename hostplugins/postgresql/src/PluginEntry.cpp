// The factory the plug-in host looks up by name.
#include "postgresql/PostgreSQLPluginMain.h"

extern "C" HOST_PLUGIN_API IPlugin* NewPluginClass()
{
    return new gandry::PostgreSQLPluginMain();
}
