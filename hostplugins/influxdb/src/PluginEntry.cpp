// The factory the plug-in host looks up by name.
#include "influxdb/InfluxPluginMain.h"

extern "C" HOST_PLUGIN_API IPlugin* NewPluginClass()
{
    return new mirelle::InfluxPluginMain();
}
