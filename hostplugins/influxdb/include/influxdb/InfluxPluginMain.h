// The InfluxDB exporter plug-in (libMirelle.plugin): reads its
// configuration from /app/Web/public/File and starts one InfluxClient per
// enabled connection, in ascending connection number, on the thread
// RunThread returns.
#pragma once

#include "exporter_config/InfluxConfig.h"
#include "exporter_frame/ClientListPlugin.h"
#include "influxdb/InfluxClient.h"

#include <thread>

namespace mirelle {

// The client list, StartThread, StopThread and clientCount come from
// ClientListPlugin; clientCount counts those whose Initialize failed too.
class InfluxPluginMain : public exporter_frame::ClientListPlugin<InfluxClient> {
public:
    static constexpr const char* kConfigRoot = "/app/Web/public/File";

    InfluxPluginMain() = default;
    ~InfluxPluginMain();

    // Starts Run on a new thread and hands it to the caller.
    std::thread RunThread() override;

    // Loads the configuration and starts the clients; returns once they run.
    void Run();

private:
    exporter::InfluxConfig config;
};

}  // namespace mirelle
