/*
 * Loads the exporter configuration and starts one InfluxClient for each enabled connection, either
 * in the caller's thread through Run or in a new one through RunThread. Run fills two lists in the
 * same order and passes one to the common startup, whose callback returns an index into the other.
 * A thread from RunThread works on this object, which must outlive it.
 */
#include "influxdb/InfluxPluginMain.h"

#include "exporter_frame/NewGenerationStartup.h"
#include "platform/HostPath.h"

#include <cstdio>

namespace mirelle {

InfluxPluginMain::~InfluxPluginMain()
{
    shutdown();
}

std::thread InfluxPluginMain::RunThread()
{
    return std::thread(&InfluxPluginMain::Run, this);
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
        // This is the key the client gives its queue, so the startup and the queue mean the same
        // store.
        entry.storageKey = BuildInfluxQueueStorageKey(connection);
        startup.push_back(std::move(entry));
        // Must be pushed together with its startup entry: the callback below uses the startup
        // index to find the connection.
        connections.push_back(&connection);
    }

    exporter_frame::StartupValues values;
    values.logPrefix = "[InfluxPluginMain]";
    values.storeDirectory = InfluxClient::kStoreDirectory;
    values.diagnosticsKind = "influxdb";
    values.pauseAfterClient = std::chrono::milliseconds(50);

    auto started = exporter_frame::runNewGenerationStartup(
        values, startup, [&](size_t index, bool storeReady, const DbConnDiag::Reporter& reporter) {
            // A client whose Initialize failed stays in the list too.
            addClient([&](InfluxClient& client) {
                if (!client.Initialize(*connections[index], config, storeReady, reporter))
                    std::fprintf(stderr, "[InfluxPluginMain] Failed to initialize InfluxClient for connection %d\n",
                                 connections[index]->Number);
                // True is returned in both cases, so a disabled connection, for which Initialize
                // also returns false, does not end the startup here.
                return true;
            });
        });
    setDiagnostics(std::move(started));
}

}  // namespace mirelle
