/*
 * Loads the exporter's configuration and turns each connection in it into a startup entry. The
 * entries go to the shared startup routine together with a callback that adds and initializes a
 * client for a given connection index. Whatever the startup returns becomes the plugin's
 * diagnostics.
 */
#include "postgresql/PostgreSQLPluginMain.h"

#include "exporter_frame/NewGenerationStartup.h"
#include "platform/HostPath.h"

namespace gandry {

PostgreSQLPluginMain::~PostgreSQLPluginMain()
{
    shutdown();
}

std::thread PostgreSQLPluginMain::RunThread()
{
    // The thread keeps a bare pointer to this object, so the object must outlive it; the caller
    // owns the thread and has to join or detach it.
    return std::thread(&PostgreSQLPluginMain::Run, this);
}

void PostgreSQLPluginMain::Run()
{
    config.LoadFromPath(platform::hostPath(kConfigRoot));
    config.ParseConnectionsFromLoaded();
    config.BuildPointsByConnection();
    config.ParseGlobalMappings(config.GetRtu().mapping, config.GetTcp().mapping, config.GetMqtt().mapping);

    const auto& connections = config.GetConnections();
    std::vector<exporter_frame::StartupConnection> startup;
    // One entry per connection in the same order, because the callback below uses the index to
    // look up the connection again.
    for (const auto& connection : connections) {
        exporter_frame::StartupConnection entry;
        entry.number = connection.Number;
        entry.host = connection.Host;
        entry.portText = connection.Port;
        entry.database = connection.Database;
        entry.enable = connection.Enable;
        entry.saveData = connection.SaveData;
        entry.storageKey = BuildPostgreSQLQueueStorageKey(connection);
        startup.push_back(std::move(entry));
    }

    exporter_frame::StartupValues values;
    values.logPrefix = "[Gandry]";
    values.storeDirectory = PostgreSQLClient::kStoreDirectory;
    values.diagnosticsKind = "postgresql";
    values.pauseAfterClient = std::chrono::milliseconds(1000);

    auto started = exporter_frame::runNewGenerationStartup(
        values, startup, [&](size_t index, bool storeReady, const DbConnDiag::Reporter& reporter) {
            addClient([&](PostgreSQLClient& client) {
                return client.Initialize(connections[index], config, storeReady, reporter);
            });
        });
    setDiagnostics(std::move(started));
}

}  // namespace gandry
