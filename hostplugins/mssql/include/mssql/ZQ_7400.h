// The MS SQL exporter: per configured connection a producer (samples the
// runtime variables into the incoming queue), a mover (incoming to sending
// queue, with the SD-card store) and a writer (sending queue to the server
// through DatabaseClient). Runs for the life of the process.
#pragma once

#include "mssql/DatabaseClient.h"

#include "common/DbConnDiag.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace legacy {
class RuntimeDBus;
}

namespace mssql {

// Variable name to its recorded "Value" and "Status".
using ChangeRecord = std::map<std::string, std::map<std::string, std::string>>;

// SQL Server column type for a data-type label.
std::string getMSSQLDataType(const std::string& label);
// Diagnostics category of a failed connect: 1 authentication, 0 connect, 2 other.
int ClassifyMsSqlConnError(const std::string& sqlstate, int nativeError);

class ZQ_7400 {
public:
    void Run();

    static nlohmann::json GetAllNeedMonitorData();
    static std::vector<std::string> GetRemoteDatabaseConnectionNumber(const nlohmann::json& document);

    static void Factory(const std::string& key, const nlohmann::json& connection, RowGroupQueue& incoming,
                        std::mutex& incomingMutex,
                        legacy::RuntimeDBus& reader);
    static void MovingWorker(const std::string& key, const nlohmann::json& connection, RowGroupQueue& sending,
                             RowGroupQueue& incoming, std::mutex& sendingMutex, std::mutex& incomingMutex);
    // The writer. A row group the server refuses for its content is tried
    // a few times on the same connection, then set aside in a file in
    // `refusedFolder` (dropped when it is empty: no card); any other
    // failure reconnects after the pause a failed connect takes.
    static void Truck(const nlohmann::json& connection, RowGroupQueue& sending, std::mutex& sendingMutex,
                      DbConnDiag::Reporter reporter, const std::string& refusedFolder);
    static void Truck_Polling(const nlohmann::json& connection, RowGroupQueue& sending, std::mutex& sendingMutex,
                              DbConnDiag::Reporter reporter, const std::string& refusedFolder);
    static void Truck_DataChange(const nlohmann::json& connection, RowGroupQueue& sending, std::mutex& sendingMutex,
                                 DbConnDiag::Reporter reporter, const std::string& refusedFolder);

    static std::string GetDescriptionColumn(const nlohmann::json& connection);
    static RowList GetChangeData(const nlohmann::json& connection, const ChangeRecord& record, const RowList& rows,
                                 std::size_t step);
    static void ModifyRecordContainer(ChangeRecord& record, const RowList& rows, std::size_t step);
};

}  // namespace mssql
