/*
 * Gives the caller a thread that runs the exporter until it ends.
 */
#include "mssql/PluginMain.h"

#include "mssql/ZQ_7400.h"

namespace mssql {

std::thread PluginMain::RunThread() { return std::thread(&PluginMain::Run, this); }

void PluginMain::Run() {
    ZQ_7400 exporter;
    exporter.Run();
}

}  // namespace mssql
