#include "influxdb/InfluxPluginMain.h"

#include "exporter_frame/NewGenerationStartup.h"
#include "platform/HostPath.h"

#include <cstdio>

namespace mirelle {

InfluxPluginMain::~InfluxPluginMain()
{
    StopThread();
    std::lock_guard<std::mutex> lock(mutex_);
    clients.clear();
    diagnostics.reset();
}

std::thread InfluxPluginMain::StartThread()
{
    return RunThread();
}

std::thread InfluxPluginMain::RunThread()
{
    return std::thread(&InfluxPluginMain::Run, this);
}

std::thread InfluxPluginMain::StopThread()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& client : clients)
        client->Stop();
    return std::thread();
}

size_t InfluxPluginMain::clientCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clients.size();
}

void InfluxPluginMain::Run()
{
    config.LoadFromPath(platform::hostPath(kConfigRoot));
    config.ParseConnectionsFromLoaded();
    config.BuildPointsByConnection();

    std::vector<const Connection*> connections;
    std::vector<exporter_frame::StartupConnection> startup;
    for (const auto& [number, connection] : config.GetConnections()) {
        exporter_frame::StartupConnection entry;
        entry.number = number;
        entry.host = connection.Host;
        entry.portText = connection.Port;
        entry.database = connection.Bucket;
        entry.enable = connection.Enable;
        entry.saveData = connection.SaveData;
        entry.storageKey = BuildInfluxQueueStorageKey(connection);
        startup.push_back(std::move(entry));
        connections.push_back(&connection);
    }

    exporter_frame::StartupValues values;
    values.logPrefix = "[InfluxPluginMain]";
    values.storeDirectory = InfluxClient::kStoreDirectory;
    values.diagnosticsKind = "influxdb";
    values.pauseAfterClient = std::chrono::milliseconds(50);

    auto started = exporter_frame::runNewGenerationStartup(
        values, startup, [&](size_t index, bool storeReady, const DbConnDiag::Reporter& reporter) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_)
                return;
            auto client = std::make_unique<InfluxClient>();
            if (!client->Initialize(*connections[index], config, storeReady, reporter))
                std::fprintf(stderr, "[InfluxPluginMain] Failed to initialize InfluxClient for connection %d\n",
                             connections[index]->Number);
            clients.push_back(std::move(client));
        });
    std::lock_guard<std::mutex> lock(mutex_);
    diagnostics = std::move(started);
}

}  // namespace mirelle
