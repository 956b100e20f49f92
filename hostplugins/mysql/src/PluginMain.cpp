#include "ferrun/PluginMain.h"

#include "ferrun/ZQ_7400.h"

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
    running.store(false);
    return std::thread();
}

void PluginMain::Run()
{
    ZQ_7400 exporter;
    exporter.Run(running);
}

}  // namespace ferrun
