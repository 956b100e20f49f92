// The PostgreSQL exporter plug-in (libGandry.plugin): reads its
// configuration from /app/Web/public/File and starts one PostgreSQLClient
// per enabled connection on the thread RunThread returns.
#pragma once

#include "common/DbConnDiag.h"
#include "exporter_config/PostgreSQLConfig.h"
#include "plugin_abi/IPlugin.h"
#include "postgresql/PostgreSQLClient.h"

#include <memory>
#include <mutex>
#include <vector>

namespace gandry {

class PostgreSQLPluginMain : public IPlugin {
public:
    static constexpr const char* kConfigRoot = "/app/Web/public/File";

    PostgreSQLPluginMain() = default;
    ~PostgreSQLPluginMain();

    // Both start Run on a new thread and hand it to the caller.
    std::thread StartThread() override;
    std::thread RunThread() override;
    // Stops every client; returns an empty thread object.
    std::thread StopThread() override;

    // Loads the configuration and starts the clients; returns once they run.
    void Run();

    // The number of clients that were started.
    size_t clientCount();

private:
    // Guards `clients` and `stopped`: Run appends on its own thread while
    // StopThread walks the list on the host's thread. Once stopped, Run
    // starts no further client.
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<PostgreSQLClient>> clients;
    exporter::PostgreSQLConfig config;
    std::shared_ptr<DbConnDiag> diagnostics;
};

}  // namespace gandry
