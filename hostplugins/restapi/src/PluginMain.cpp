/*
 * The thread started here holds a plain pointer to the PluginMain, which must outlive it.
 */
#include "PluginMain.h"

#include "Configuration.h"

std::thread PluginMain::RunThread()
{
    return std::thread(&PluginMain::Run, this);
}

void PluginMain::Run()
{
    Configuration configuration;
    configuration.Run();
}

IPlugin* NewPluginClass()
{
    return new PluginMain;
}
