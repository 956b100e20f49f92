// The MySQL exporter: one starter thread per configured connection, each
// running a producer (samples the connection's variables and queues one SQL
// value tuple per variable or per sample) and a consumer (connects, ensures
// the database and the table, and writes the queued tuples in batches of up
// to 100 behind one INSERT IGNORE head).
#pragma once

#include "common/DbConnDiag.h"
#include "exporter_frame/ExporterHelpers.h"
#include "zq_api/CallCanceller.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// A table column the producer's texts go to: its name and MySQL type.
struct ValueColumn {
    std::string name;
    std::string type;
};

// The columns of one connection whose texts were longer than their
// VARCHAR(n) column (the server cuts them): each is said once on standard
// error, naming the connection, the column and its length.
class TextCuts {
public:
    explicit TextCuts(std::string connection) : connection_(std::move(connection)) {}
    // Checks one text bound for `column`, its length counted in characters.
    void check(const ValueColumn& column, const std::string& text);
    const std::set<std::string>& said() const { return said_; }

private:
    std::string connection_;
    std::set<std::string> said_;
};

class ZQ_7400 {
public:
    // Returns after every connection's workers saw `running` cleared (or at
    // once when nothing is configured).
    void Run(std::atomic<bool>& running);
    // For the caller that cleared `running`: wakes every wait of the
    // connections Run started (and of those it starts later) and gives up
    // their connects, statements and runtime reads in flight, so Run returns
    // at once. What was not written stays queued. Safe from any thread.
    void Stop();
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
    // One value tuple per variable (vertical) or sample (horizontal). A text
    // that is not a finite number goes to a numeric column as NULL (never as
    // the 0 the server would make of it); texts too long for their column
    // are told to `cuts` when given.
    std::vector<std::string> BuildPayloadsFromRuntimeData(const std::vector<std::string>& rows,
                                                          const nlohmann::json& settings, const std::string& key,
                                                          TextCuts* cuts = nullptr);

    // Consumer (writes).
    void ConsumerWorker(MySQL_Client* client, const nlohmann::json& settings, const std::string& key,
                        std::shared_ptr<HybridQueue> queue, std::atomic<bool>& running,
                        std::shared_ptr<QueueWaitContext> waitContext, DbConnDiag::Reporter reporter);
    // Connects `client` to the connection's server and reports how that
    // went; a connect given up at a stop is not reported.
    bool ConnectToDatabase(MySQL_Client* client, const nlohmann::json& settings, const std::string& key,
                           const DbConnDiag::Reporter& reporter);
    bool CreateDatabase(MySQL_Client* client, const nlohmann::json& settings, const std::string& key);
    bool CreateDatabaseTable(MySQL_Client* client, const nlohmann::json& settings, const std::string& key);
    // INSERT IGNORE INTO `table` VALUES (with a trailing blank).
    std::string BuildInsertHeader(const nlohmann::json& settings, const std::string& key);
    // The column definitions of the connection's table; empty for an
    // unknown layout, and false when a horizontal table lacks its variables.
    bool BuildColumnDefinitions(const nlohmann::json& settings, const std::string& key, std::string& columns);
    // The columns after the time columns: Name, Value and Status of a
    // vertical table, one per variable of a horizontal one (named by its
    // alias, in variable order); none for another layout, and false when a
    // horizontal table lacks its variables.
    bool BuildValueColumns(const nlohmann::json& settings, const std::string& key, std::vector<ValueColumn>& columns);

private:
    // CreateDatabase, then CreateDatabaseTable.
    bool EnsureSchema(MySQL_Client* client, const nlohmann::json& settings, const std::string& key);

    // A connection's client and its consumer's wake-up, while its workers run.
    struct Workers {
        MySQL_Client* client;
        std::shared_ptr<QueueWaitContext> waitContext;
    };
    // Adds `workers` to those Stop reaches (stopping them at once when Stop
    // came first); Unlist before the client goes.
    void Enlist(const Workers& workers);
    void Unlist(const MySQL_Client* client);
    // Stops the client and wakes the consumer's wait for records.
    static void StopWorkers(const Workers& workers);

    std::mutex workersMutex_;
    bool stopped_ = false;
    std::vector<Workers> workers_;
    // The producers' runtime reads, cut short by Stop.
    zq_api::CallCanceller runtimeCalls_;
};

// Report category of a client-library error number: 1045 authentication,
// 2002/2003 connect, 2026 TLS, anything else other.
int ClassifyMysqlConnError(unsigned errorNumber);

// The connection's folder name in the queue store.
std::string BuildMysqlQueueStorageKey(const nlohmann::json& settings, const std::string& key);

}  // namespace ferrun
