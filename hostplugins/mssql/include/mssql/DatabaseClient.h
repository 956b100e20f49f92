// Client of the MS SQL Server exporter: one ODBC connection (driver entry
// "MSSQL") per connection attempt, owned by one writer thread. Writes row
// lists (seven texts per variable) as INSERT statements with bound
// parameters; identifiers are bracketed with "]" doubled. Statements and
// parameters go to the driver as wide (UTF-16) texts made from the UTF-8
// texts they are given, so every character arrives as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <sql.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Serialises the connection set-up of every client of the process.
extern std::mutex Globa_Dalvren_Mutex __attribute__((visibility("default")));

namespace mssql {

using RowList = std::vector<std::string>;
using RowGroupQueue = std::deque<RowList>;

enum LayoutType { Vertical = 0, Horizontal = 1 };

// "[name]" with every "]" inside doubled.
std::string bracketIdentifier(const std::string& name);
// One ODBC connection-string value: braced (with "}" doubled) when it holds
// a semicolon or a brace, else as it is.
std::string connectionStringValue(const std::string& value);

// UTF-16 of UTF-8 text; a byte that starts no valid sequence becomes U+FFFD.
std::u16string toUtf16(const std::string& text);

class DatabaseClient {
public:
    DatabaseClient() = default;
    ~DatabaseClient();
    DatabaseClient(const DatabaseClient&) = delete;
    DatabaseClient& operator=(const DatabaseClient&) = delete;

    bool Connection(const nlohmann::json& connection);
    bool CheckConnection(SQLHENV& environment, SQLHDBC& connection, SQLHSTMT& statement, int timeout);

    bool CreateDatabase(const std::string& name);
    bool CreateTable(const std::string& table, const std::string& columns, int layout);

    bool AddRow(const std::string& table, RowList& rows, std::size_t step, const std::string& dateTimeFormat,
                int layout);
    bool AddVerticalLayout(const std::string& table, RowList& rows, std::size_t step,
                           const std::string& dateTimeFormat);
    bool AddHorizontalLayout(const std::string& table, RowList& rows, std::size_t step,
                             const std::string& dateTimeFormat);

    bool ExecuteSQLStatement(const std::string& sql);
    bool SendSqlGrammar(const std::string& sql);
    void ClearStatementHandle();
    void CaptureOdbcError(SQLSMALLINT handleType, SQLHANDLE handle);
    void GetLastErrorInfo(std::string& sqlstate, std::int32_t& nativeError, std::string& message) const;
    // After a write failed (AddRow false): whether the server refused the
    // statement for its content (by its SQLSTATE's class, as every exporter
    // tells them), so that sending it again would fail again, rather than
    // the connection or the server failing. False while no error is
    // recorded.
    bool LastRefusedForContent() const;

    const std::string& connectionString() const { return connectionString_; }

    // Sending-queue operations; the caller holds the queue's mutex.
    static std::size_t GetBeforeDequeUseLength(std::size_t a, std::size_t b);
    static RowList GetBeforeDequeRowArray(const RowGroupQueue& queue, std::size_t n);
    static void ClearBeforeDeque(RowGroupQueue& queue, std::size_t n);
    static void SortOutBeforeDeque(RowGroupQueue& queue, std::size_t n, const RowList& rest);

private:
    bool bindTexts(const std::vector<std::string>& texts);
    void clearLastError();

    std::string connectionString_;
    SQLHENV environment_ = SQL_NULL_HENV;
    SQLHDBC connection_ = SQL_NULL_HDBC;
    SQLHSTMT statement_ = SQL_NULL_HSTMT;
    std::vector<std::u16string> boundTexts_;
    std::vector<SQLLEN> boundLengths_;
    std::string lastSqlState_;
    std::int32_t lastNativeError_ = 0;
    std::string lastMessage_;
};

}  // namespace mssql
