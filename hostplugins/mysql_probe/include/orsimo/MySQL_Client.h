// The MySQL connection-test client exported by libOrsimo.plugin: connect,
// ping, create a database and a table, add rows, count rows and read the
// newest row. Every step prints a trace line to standard output; the client
// library's error texts go to standard error. Failures return 0, an empty
// text or an empty list.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#define ORSIMO_API __attribute__((visibility("default")))

struct st_mysql;
struct st_mysql_res;

class ORSIMO_API MySQL_Client {
public:
    MySQL_Client();
    ~MySQL_Client();
    MySQL_Client(const MySQL_Client&) = delete;
    MySQL_Client& operator=(const MySQL_Client&) = delete;

    // Initialises the client library, creates the handle and sets its
    // options (automatic reconnect, connect timeout 3600 s).
    void Initial();
    // Frees pending results, closes the handle and releases this object's
    // use of the client library; a second call does nothing.
    void Close();

    // Explicit process and thread set-up of the client library. The library
    // is ended only when every initialisation has been matched by an end.
    int MysqlLibraryInitial();
    void MysqlLibraryEnd();
    void MysqlThreadInitial();
    void MysqlThreadEnd();

    void DisplayErrorMessage(st_mysql* handle);
    int SendSqlCommand(std::string statement);
    void FreeSqlCommandBuffer();
    void FreeResultBuffer(st_mysql_res* result);

    int ConnectToDatabase(const std::string& host, const std::string& user, const std::string& password,
                          unsigned port);
    // 0 when the server answers.
    int PingMysqlServer();

    int CreateDatabase(const std::string& name);
    int CreateTable(const std::string& name, const std::string& columns);
    int CountTotalRows(const std::string& table);
    // Column number `index` (0 first) of the row with the greatest `column`;
    // empty for an empty table, a NULL column or an index out of range.
    std::string GetLastRowValue(const std::string& table, const std::string& column, int index);
    // One map "Time" -> the second column of the newest row by "Time", or
    // an empty list.
    std::vector<std::map<std::string, std::string>> GetTableLastRowData(const std::string& table);
    // `values` holds whole rows of `count` values each (count at least 5);
    // the first five of each row are inserted, all rows in one statement.
    int AddRow(const std::string& table, const std::vector<std::string>& values, int count);

private:
    st_mysql* handle = nullptr;
    std::mutex mutex;
    bool holdsLibrary = false;
};
