// The InfluxDB exporter plug-in (libMirelle.plugin): reads its
// configuration from /app/Web/public/File and starts one InfluxClient per
// enabled connection, in ascending connection number, on the thread
// RunThread returns.
#pragma once

#include "common/DbConnDiag.h"
#include "exporter_config/InfluxConfig.h"
#include "influxdb/InfluxClient.h"
#include "plugin_abi/IPlugin.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mirelle {

class InfluxPluginMain : public IPlugin {
public:
    static constexpr const char* kConfigRoot = "/app/Web/public/File";

    InfluxPluginMain() = default;
    ~InfluxPluginMain();

    // Both start Run on a new thread and hand it to the caller.
    std::thread StartThread() override;
    std::thread RunThread() override;
    // Stops every client; returns an empty thread object.
    std::thread StopThread() override;

    // Loads the configuration and starts the clients; returns once they run.
    void Run();

    // The number of clients in the list (those whose Initialize failed too).
    size_t clientCount();

private:
    // Guards `clients` and `stopped_`: Run appends on its own thread while
    // StopThread walks the list on the host's thread. Once stopped, Run
    // starts no further client.
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<InfluxClient>> clients;
    exporter::InfluxConfig config;
    std::shared_ptr<DbConnDiag> diagnostics;
};

}  // namespace mirelle
