// Stand-in for an MS SQL Server: a temp folder holding an odbcinst.ini that
// registers the test driver (fake_mssql_odbc) under the name "MSSQL", the
// driver's state, its statement log and its control file. The constructor
// points this process's ODBC driver manager and the driver at the folder
// (ODBCSYSINI, ODBCINSTINI, FAKE_MSSQL_DIR); environment() gives the same
// settings for child processes.
#pragma once

#include "testsupport/Support.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class FakeMssqlServer {
public:
    FakeMssqlServer();
    FakeMssqlServer(const FakeMssqlServer&) = delete;
    FakeMssqlServer& operator=(const FakeMssqlServer&) = delete;

    std::map<std::string, std::string> environment() const;

    // Failure switches, read by the driver on every call:
    //   "connect_error": {"sqlstate","native","message"} refuses every connect;
    //   "create_table_error": {...} refuses CREATE TABLE;
    //   "insert_fail_all": true, or "insert_fail_value": text (an insert
    //   with a parameter equal to it), with "insert_error": {...} or
    //   "insert_no_diag": true.
    void setControl(const nlohmann::json& control);

    // Every logged event, in order ("connect", "query_timeout", "exec").
    std::vector<nlohmann::json> log() const;
    // The "exec" events only.
    std::vector<nlohmann::json> statements() const;
    // The rows stored in a table, each an object of column to text.
    nlohmann::json rows(const std::string& database, const std::string& table) const;
    void createDatabase(const std::string& name);

    const TempDir& folder() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace testsupport
