/*
 * Ties the host's thread calls to one exporter and its running flag.
 */
#include "ferrun/PluginMain.h"

namespace ferrun {

std::thread PluginMain::StartThread()
{
    return std::thread();
}

std::thread PluginMain::RunThread()
{
    return std::thread(&PluginMain::Run, this);
}

std::thread PluginMain::StopThread()
{
    // Cleared first, so that workers woken by Stop find it false.
    running.store(false);
    exporter.Stop();
    return std::thread();
}

void PluginMain::Run()
{
    exporter.Run(running);
}

}  // namespace ferrun
