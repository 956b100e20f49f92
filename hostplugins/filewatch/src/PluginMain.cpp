/*
 * Hands the host a thread that runs Kestrin; the PluginMain must outlive that thread.
 */
#include "PluginMain.h"

#include "Kestrin.h"

#include <memory>

std::thread PluginMain::RunThread()
{
    return std::thread(&PluginMain::Run, this);
}

void PluginMain::Run()
{
    auto kestrin = std::make_unique<Kestrin>();
    kestrin->Run();
}

IPlugin* NewPluginClass()
{
    return new PluginMain;
}
