// The PostgreSQL exporter plug-in (libGandry.plugin): reads its
// configuration from /app/Web/public/File and starts one PostgreSQLClient
// per enabled connection on the thread RunThread returns.
#pragma once

#include "exporter_config/PostgreSQLConfig.h"
#include "exporter_frame/ClientListPlugin.h"
#include "postgresql/PostgreSQLClient.h"

#include <thread>

namespace gandry {

// The client list, StartThread, StopThread and clientCount come from
// ClientListPlugin; clientCount counts the clients that were started.
class PostgreSQLPluginMain : public exporter_frame::ClientListPlugin<PostgreSQLClient> {
public:
    static constexpr const char* kConfigRoot = "/app/Web/public/File";

    PostgreSQLPluginMain() = default;
    ~PostgreSQLPluginMain();

    // Starts Run on a new thread and hands it to the caller.
    std::thread RunThread() override;

    // Loads the configuration and starts the clients; returns once they run.
    void Run();

private:
    exporter::PostgreSQLConfig config;
};

}  // namespace gandry
