// One PostgreSQL connection of the exporter: a producer thread that samples
// the connection's variables on its schedule and queues one row text per
// variable (vertical layout) or per sample (horizontal), and a sender thread
// that creates the table and writes the queued rows in batches of at most
// 100, buffering in the support library's queue (RAM, or the SD card while
// the server is unreachable when the connection saves data).
#pragma once

#include "common/DbConnDiag.h"
#include "common/HybridQueue.h"
#include "exporter_config/PostgreSQLConfig.h"
#include "exporter_frame/ClientThreads.h"
#include "postgresql/PgStatements.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZQ_API_CPP.h"

struct pg_conn;
struct pg_result;

namespace gandry {

// The storage key of a connection's queue (the password is not part of it).
std::string BuildPostgreSQLQueueStorageKey(const Connection& connection);

// Records the queue may hold while it is not buffering to the SD card: about
// 25 s of rows, between 200 and 5000.
size_t RamOnlyCap(const Connection& connection, size_t pointCount);

// The producer and sender threads and their wake-up state come from
// ClientThreads.
class PostgreSQLClient : private exporter_frame::ClientThreads {
public:
    static constexpr const char* kStoreDirectory = "/mnt/SD/postgresql";

    PostgreSQLClient() = default;
    // A client whose database operations report through `reporter` before
    // (or without) Initialize.
    explicit PostgreSQLClient(DbConnDiag::Reporter reporter);
    ~PostgreSQLClient();
    PostgreSQLClient(const PostgreSQLClient&) = delete;
    PostgreSQLClient& operator=(const PostgreSQLClient&) = delete;

    // Starts the producer and the sender; false (nothing started) when the
    // connection is not enabled. Restarts a running client.
    bool Initialize(const Connection& connection, const exporter::PostgreSQLConfig& config, bool storeReady,
                    DbConnDiag::Reporter reporter);
    // Stops and joins both threads; harmless when they never ran. A
    // statement or connection attempt in flight is given up at once (the
    // server's statement time-out ends it there), its host-name lookup too,
    // so stopping never waits for a frozen server, path or name server.
    // What a stop gives up is not reported as a failure.
    void Stop();

    // Queues one row text and wakes the sender.
    bool EnqueueSQL(const std::string& row);
    // Reads the named variables; record i for name i.
    bool GetRuntimeValue(std::vector<std::string> names, std::vector<ZQ_IPC_VARIABLE>& values);

    // Database side, used by the sender thread.
    void Configure(const std::string& host, const std::string& port, const std::string& user, const std::string& password,
                   const std::string& database, const std::string& table);
    bool Connect();
    void Disconnect();
    bool EnsureTable(const Connection& connection, const exporter::PostgreSQLConfig& config);
    // The last EnsureTable failed with an error trying again cannot mend.
    bool SchemaRefused() const { return schemaRefused_; }
    // 0 executed, 1 no usable connection (or lost, or no answer within the
    // statement limit), 2 refused by the server (RefusalState and
    // RefusalText then say why).
    int ExecuteInsert(const std::string& statement);
    const std::string& RefusalState() const { return refusalState_; }
    const std::string& RefusalText() const { return refusalText_; }

    // How long a connection attempt and a statement may take before the
    // client gives up on them; the server cancels a statement itself after
    // kServerStatementLimit.
    static constexpr std::chrono::seconds kConnectLimit{10};
    static constexpr std::chrono::seconds kStatementLimit{30};
    static constexpr std::chrono::seconds kServerStatementLimit{10};

    // Thread bodies.
    void ProducerWorker(Connection connection, const exporter::PostgreSQLConfig& config, std::atomic<bool>& running);
    void RunConnectionWorker(Connection connection, const exporter::PostgreSQLConfig& config, std::atomic<bool>& running);

private:
    void report(int category, int status, const std::string& message, const DbConnDiag::Meta& meta = {}) const;
    std::string connectionString(const std::string& database) const;
    std::string errorText() const;
    void idleWait();
    // libpq's connect and exec, given up at their limit or on Stop.
    pg_conn* connectBounded(const std::string& conninfo);
    pg_result* execBounded(pg_conn* connection, const std::string& sql);

    std::string host_, port_, user_, password_, database_, table_;
    pg_conn* connection_ = nullptr;
    bool schemaRefused_ = false;
    std::string refusalState_, refusalText_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<DbConnDiag::Reporter> reporter_;
    std::shared_ptr<HybridQueue> queue_;
};

}  // namespace gandry
