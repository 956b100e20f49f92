// Helpers of the PostgreSQL exporter's tests: a configuration root laid
// out like /app/Web/public/File with one RTU module, and plain queries
// against the test server.
#pragma once

#include "exporter_config/PostgreSQLConfig.h"
#include "testsupport/PostgresServer.h"
#include "testsupport/Support.h"

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pgtest {

// RTU module 1 "Tank" with variables AI-Float-1 "Level", DI-Bool-1 "Run"
// and X-String-1 "Label"; `mapping` is the RtuGandryVariable.json text and
// `connections` the PostgreSQLConnection.json text.
inline void writeConfigRoot(const testsupport::TempDir& dir, const std::string& root, const std::string& connections,
                            const std::string& mapping)
{
    dir.write(root + "/RTU_Module/Module.json", R"({"COM2": {"1": {"ModuleName": "Tank"}}})");
    dir.write(root + "/RTU_Module/RtuVariable.json",
              R"({"1": {"AI-Float-1": {"VariableName": "Level"}, "DI-Bool-1": {"VariableName": "Run"},
                        "X-String-1": {"VariableName": "Label"}}})");
    dir.write(root + "/RTU_Module/RtuGandryVariable.json", mapping);
    dir.write(root + "/IoT_Platform/PostgreSQLConnection.json", connections);
}

inline const char* kLevel = "MRTU_No.1_Tank_AI.Level";
inline const char* kRun = "MRTU_No.1_Tank_DI.Run";
inline const char* kLabel = "MRTU_No.1_Tank_X.Label";

// All three variables mapped to connection `number`, Level under alias "level".
inline std::string mappingFor(int number)
{
    const std::string n = std::to_string(number);
    return R"({"1": {"AI-Float-1": {"DatabaseIndex": )" + n + R"(, "DatabaseRecord": true, "ColumnAlias": "level"},
                   "DI-Bool-1": {"DatabaseIndex": )" + n + R"(, "DatabaseRecord": true},
                   "X-String-1": {"DatabaseIndex": )" + n + R"(, "DatabaseRecord": true}}})";
}

inline exporter::PostgreSQLConfig loadConfig(const std::string& root)
{
    exporter::PostgreSQLConfig config;
    config.LoadFromPath(root);
    config.ParseConnectionsFromLoaded();
    config.BuildPointsByConnection();
    return config;
}

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on `database`; throws when it fails.
inline Rows query(const testsupport::PostgresServer& server, const std::string& database, const std::string& sql)
{
    PGconn* connection = PQconnectdb(server.connectionString(database).c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(connection);
        PQfinish(connection);
        throw std::runtime_error("connect: " + message);
    }
    PGresult* result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        const std::string message = PQerrorMessage(connection);
        PQclear(result);
        PQfinish(connection);
        throw std::runtime_error(sql + ": " + message);
    }
    Rows rows;
    for (int r = 0; r < PQntuples(result); ++r) {
        rows.emplace_back();
        for (int c = 0; c < PQnfields(result); ++c)
            rows.back().push_back(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
    }
    PQclear(result);
    PQfinish(connection);
    return rows;
}

// Query that fails (e.g. missing table) gives no rows.
inline Rows tryQuery(const testsupport::PostgresServer& server, const std::string& database, const std::string& sql)
{
    try {
        return query(server, database, sql);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace pgtest
