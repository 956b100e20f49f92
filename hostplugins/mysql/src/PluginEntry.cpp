// The factory the plug-in host looks up by name.
#include "ferrun/PluginMain.h"

extern "C" HOST_PLUGIN_API IPlugin* NewPluginClass()
{
    return new ferrun::PluginMain();
}
