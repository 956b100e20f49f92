// The MySQL exporter: one starter thread per configured connection, each
// running a producer (samples the connection's variables and queues one SQL
// value tuple per variable or per sample) and a consumer (connects, ensures
// the database and the table, and writes the queued tuples in batches of up
// to 100 behind one INSERT IGNORE head).
#pragma once

#include "common/DbConnDiag.h"
#include "exporter_frame/ExporterHelpers.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

class HybridQueue;
class MySQL_Client;

namespace legacy {
class RuntimeDBus;
}

namespace ferrun {

// `text` with every backslash and every single quote doubled, ready to go
// between single quotes. A doubled quote stays a quote whatever the
// server's backslash mode, so no value can end its literal early.
std::string EscapeSqlValue(const std::string& text);

// MySQL column type of a type label ("Float" -> "FLOAT", ...); any unknown
// label gives "VARCHAR(255)".
std::string getMySQLDataType(const std::string& label);

class ZQ_7400 {
public:
    // Returns after every connection's workers saw `running` cleared (or at
    // once when nothing is configured).
    void Run(std::atomic<bool>& running);
    void RemoteDatabase(std::atomic<bool>& running);

    nlohmann::json GetAllNeedMonitorData();
    std::vector<std::string> GetRemoteDatabaseConnectionNumber(const nlohmann::json& settings);
    void CreateConnection(const nlohmann::json& settings, const std::string& key, std::atomic<bool>& running,
                          bool storeReady, DbConnDiag::Reporter reporter);

    // Producer (samples and queues).
    void ProducerWorker(MySQL_Client* client, const nlohmann::json& settings, const std::string& key,
                        std::shared_ptr<HybridQueue> queue, std::atomic<bool>& running,
                        std::shared_ptr<QueueWaitContext> waitContext);
    void GetRuntimeData(legacy::RuntimeDBus& reader, const nlohmann::json& settings, const std::string& key,
                        std::vector<std::string>& rows);
    std::string GetRecordMode(const nlohmann::json& settings, const std::string& key);
    void DetermineDataIsChange(std::map<std::string, std::string>& changeMap, std::vector<std::string>& rows,
                               const nlohmann::json& settings, const std::string& key);
    bool DetermineValueGreaterThanDeadband(const std::string& oldValue, const std::string& newValue,
                                           const nlohmann::json& settings, const std::string& key);
    void RuntimeDataPreprocessing(std::vector<std::string>& rows, const nlohmann::json& settings,
                                  const std::string& key);
    void CombineDateTimeColumn(std::vector<std::string>& rows);
    std::vector<std::string> BuildPayloadsFromRuntimeData(const std::vector<std::string>& rows,
                                                          const nlohmann::json& settings, const std::string& key);

    // Consumer (writes).
    void ConsumerWorker(MySQL_Client* client, const nlohmann::json& settings, const std::string& key,
                        std::shared_ptr<HybridQueue> queue, std::atomic<bool>& running,
                        std::shared_ptr<QueueWaitContext> waitContext, DbConnDiag::Reporter reporter);
    bool ConnectToDatabase(MySQL_Client* client, const nlohmann::json& settings, const std::string& key,
                           const DbConnDiag::Reporter& reporter);
    bool CreateDatabase(MySQL_Client* client, const nlohmann::json& settings, const std::string& key);
    bool CreateDatabaseTable(MySQL_Client* client, const nlohmann::json& settings, const std::string& key);
    // INSERT IGNORE INTO `table` VALUES (with a trailing blank).
    std::string BuildInsertHeader(const nlohmann::json& settings, const std::string& key);
    // The column definitions of the connection's table; empty for an
    // unknown layout, and false when a horizontal table lacks its variables.
    bool BuildColumnDefinitions(const nlohmann::json& settings, const std::string& key, std::string& columns);

private:
    // CreateDatabase, then CreateDatabaseTable.
    bool EnsureSchema(MySQL_Client* client, const nlohmann::json& settings, const std::string& key);
};

// Report category of a client-library error number: 1045 authentication,
// 2002/2003 connect, 2026 TLS, anything else other.
int ClassifyMysqlConnError(unsigned errorNumber);

// The connection's folder name in the queue store.
std::string BuildMysqlQueueStorageKey(const nlohmann::json& settings, const std::string& key);

}  // namespace ferrun
