/*
 * Runs a connection test over one client library handle, which the constructor creates and Close
 * gives up. ConnectToDatabase selects no database, so CreateDatabase has to run before the calls
 * that name a table alone. Statements go through SendSqlCommand, which prints the error and
 * returns 0 on failure. CountTotalRows, GetLastRowValue and AddRow hold the object's mutex from
 * clearing pending results until their own answer is in. A count shared by the whole process keeps
 * the library initialised while clients use it.
 */
#include "orsimo/MySQL_Client.h"

#include "ferrun/MySqlText.h"

#include <mysql.h>

#include <cstdlib>
#include <iostream>

namespace {

// Several clients may live in one process: the client library is ended
// only when the last initialisation is given back, so closing one client
// never pulls the library from under another.
std::mutex g_libraryMutex;
// Guarded by g_libraryMutex; counts clients as well as explicit MysqlLibraryInitial calls.
int g_libraryUsers = 0;

bool AcquireLibrary()
{
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    // Only the first user initialises the library. A failure leaves the count at 0, so the next
    // call tries again.
    if (g_libraryUsers == 0 && mysql_library_init(0, nullptr, nullptr) != 0)
        return false;
    ++g_libraryUsers;
    return true;
}

void ReleaseLibrary()
{
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    // The test for a positive count keeps a surplus release from driving it below zero.
    if (g_libraryUsers > 0 && --g_libraryUsers == 0)
        mysql_library_end();
}

}  // namespace

MySQL_Client::MySQL_Client()
{
    Initial();
}

MySQL_Client::~MySQL_Client()
{
    Close();
}

void MySQL_Client::Initial()
{
    Close();  // a second Initial must not leak the first handle
    // The flag records that this object took a use, so Close gives back exactly one, and none
    // after a failed initialisation.
    if (MysqlLibraryInitial())
        holdsLibrary = true;
    handle = mysql_init(nullptr);
    if (!handle)
        return;
    my_bool reconnect = 1;
    unsigned connectTimeout = 3600;
    // Options must be set before ConnectToDatabase, since the connect timeout is read while
    // connecting.
    mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
}

void MySQL_Client::Close()
{
    if (handle) {
        FreeSqlCommandBuffer();
        mysql_close(handle);
        handle = nullptr;
    }
    if (holdsLibrary) {
        holdsLibrary = false;
        ReleaseLibrary();
    }
}

int MySQL_Client::MysqlLibraryInitial()
{
    if (AcquireLibrary())
        return 1;
    std::cout << "mysql_library_init failed" << std::endl;
    return 0;
}

// Takes one use off the same count the clients hold, so call it only to match a
// MysqlLibraryInitial that returned 1.
void MySQL_Client::MysqlLibraryEnd()
{
    std::cout << "MysqlLibraryEnd" << std::endl;
    ReleaseLibrary();
}

// The set-up belongs to the calling thread, so MysqlThreadEnd has to run on that same thread.
void MySQL_Client::MysqlThreadInitial()
{
    mysql_thread_init();
}

void MySQL_Client::MysqlThreadEnd()
{
    mysql_thread_end();
}

void MySQL_Client::DisplayErrorMessage(MYSQL* h)
{
    std::cerr << (h ? mysql_error(h) : "MYSQL connection is null") << std::endl;
}

int MySQL_Client::SendSqlCommand(std::string statement)
{
    if (!handle)
        return 0;
    std::cout << "mysql_query" << std::endl;
    // The length is passed along, so a zero byte inside the statement does not cut it short.
    if (mysql_real_query(handle, statement.data(), statement.size()) != 0) {
        std::cout << "mysql_query failed" << std::endl;
        DisplayErrorMessage(handle);
        return 0;
    }
    std::cout << "mysql_query successful" << std::endl;
    return 1;
}

void MySQL_Client::FreeSqlCommandBuffer()
{
    if (!handle)
        return;
    // The first result is already current, hence the test at the end. A statement without rows
    // stores null, which FreeResultBuffer ignores; no further result (-1) or an error (above 0)
    // ends the loop.
    do {
        FreeResultBuffer(mysql_store_result(handle));
    } while (mysql_next_result(handle) == 0);
}

void MySQL_Client::FreeResultBuffer(MYSQL_RES* result)
{
    if (result)
        mysql_free_result(result);
}

int MySQL_Client::ConnectToDatabase(const std::string& host, const std::string& user, const std::string& password,
                                    unsigned port)
{
    if (!handle)
        return 0;
    if (!mysql_real_connect(handle, host.c_str(), user.c_str(), password.c_str(), nullptr, port, nullptr, 0)) {
        DisplayErrorMessage(handle);
        return 0;
    }
    return 1;
}

int MySQL_Client::PingMysqlServer()
{
    std::cout << "MySQL_Client::PingMysqlServer Start" << std::endl;
    // Zero means success here, unlike the other methods, so a missing handle counts as 1. With
    // automatic reconnect set, the ping may reopen a lost connection.
    int answer = handle ? mysql_ping(handle) : 1;
    if (answer != 0)
        DisplayErrorMessage(handle);
    std::cout << "MySQL_Client::PingMysqlServer Finish" << std::endl;
    return answer;
}

int MySQL_Client::CreateDatabase(const std::string& name)
{
    const std::string use = "USE " + mysqltext::QuoteIdentifier(name) + ";";
    // Any failure of USE leads to CREATE, not just an unknown database. Creating does not select,
    // so USE is sent again afterwards; for a new database the first USE still prints its error.
    if (!SendSqlCommand(use)) {
        std::cout << "Create Database : " << name << std::endl;
        if (!SendSqlCommand("CREATE DATABASE " + mysqltext::QuoteIdentifier(name) + ";") || !SendSqlCommand(use))
            return 0;
    }
    std::cout << "Use Database : " << name << std::endl;
    return 1;
}

int MySQL_Client::CreateTable(const std::string& name, const std::string& columns)
{
    const std::string table = mysqltext::QuoteIdentifier(name);
    // DESCRIBE succeeds only if the table exists; its columns are not compared with the ones asked
    // for.
    if (SendSqlCommand("DESCRIBE " + table + ";")) {
        // The description itself is not needed; left pending it would put
        // the next statement out of sync.
        FreeSqlCommandBuffer();
        std::cout << "Table " << name << " Already Exist" << std::endl;
        return 1;
    }
    std::cout << "Create Table : " << name << std::endl;
    // The column list goes in as given, so the caller must supply valid, already quoted SQL.
    return SendSqlCommand("CREATE TABLE " + table + " (" + columns + ");");
}

int MySQL_Client::CountTotalRows(const std::string& table)
{
    std::cout << "MySQL_Client::CountTotalRows Start" << std::endl;
    std::unique_lock<std::mutex> lock(mutex);
    FreeSqlCommandBuffer();
    int count = 0;
    // This also catches a null handle, so mysql_store_result below always gets a real one. A
    // failed count returns 0, just like an empty table.
    if (!SendSqlCommand("SELECT COUNT(*) FROM " + mysqltext::QuoteIdentifier(table) + ";")) {
        lock.unlock();
        std::cout << "MySQL_Client::CountTotalRows Finish" << std::endl;
        return 0;
    }
    MYSQL_RES* result = mysql_store_result(handle);
    // The whole result is now in client memory, so reading it no longer needs the connection or
    // the lock.
    lock.unlock();
    if (result) {
        if (MYSQL_ROW row = mysql_fetch_row(result))
            count = row[0] ? static_cast<int>(std::strtol(row[0], nullptr, 10)) : 0;
        FreeResultBuffer(result);
        std::cout << "MySQL_Client::CountTotalRows Finish" << std::endl;
    }
    return count;
}

std::string MySQL_Client::GetLastRowValue(const std::string& table, const std::string& column, int index)
{
    std::cout << "MySQL_Client::GetLastRowValue Start" << std::endl;
    std::unique_lock<std::mutex> lock(mutex);
    FreeSqlCommandBuffer();
    std::string value;
    // The greatest value follows the column's own ordering: in a text column '9' comes before '10'
    // here.
    if (!SendSqlCommand("SELECT * FROM " + mysqltext::QuoteIdentifier(table) + " ORDER BY " +
                        mysqltext::QuoteIdentifier(column) + " DESC LIMIT 1;")) {
        lock.unlock();
        std::cout << "MySQL_Client::GetLastRowValue Finish" << std::endl;
        return value;
    }
    MYSQL_RES* result = mysql_store_result(handle);
    lock.unlock();
    if (result) {
        MYSQL_ROW row = mysql_fetch_row(result);
        // With two fields, index 1 passes and 2 is refused. A NULL value arrives as a null pointer
        // and leaves the text empty.
        if (row && index >= 0 && static_cast<unsigned>(index) < mysql_num_fields(result) && row[index]) {
            unsigned long* lengths = mysql_fetch_lengths(result);
            value.assign(row[index], lengths[index]);
        }
        FreeResultBuffer(result);
        std::cout << "MySQL_Client::GetLastRowValue Finish" << std::endl;
    }
    return value;
}

std::vector<std::map<std::string, std::string>> MySQL_Client::GetTableLastRowData(const std::string& table)
{
    std::cout << "MySQL_Client::GetTableLastRowData Start" << std::endl;
    // Each of the two calls locks the mutex itself; holding it here would deadlock, as std::mutex
    // is not recursive. Rows may therefore change between the count and the read.
    if (CountTotalRows(table) == 0)
        return {};
    std::string value = GetLastRowValue(table, "Time", 1);
    if (value.empty())
        return {};
    std::cout << "MySQL_Client::GetTableLastRowData Finish" << std::endl;
    return {{{"Time", value}}};
}

int MySQL_Client::AddRow(const std::string& table, const std::vector<std::string>& values, int count)
{
    std::cout << "MySQL_Client::AddRow Start" << std::endl;
    // An empty list would pass the remainder test below and produce an INSERT without rows.
    if (values.empty())
        return 0;
    constexpr int kColumns = 5;
    // The minimum is tested first, so the remainder is never taken with a count of zero or a
    // negative one.
    if (count < kColumns || values.size() % static_cast<size_t>(count) != 0) {
        std::cerr << "AddRow: " << values.size() << " values do not make rows of " << count
                  << " values with at least " << kColumns << " each" << std::endl;
        return 0;
    }
    if (!handle)
        return 0;
    std::cout << "FreeSqlCommandBuffer" << std::endl;
    std::lock_guard<std::mutex> lock(mutex);
    FreeSqlCommandBuffer();
    std::string tuples;
    // With 12 values and a count of 6, rows start at 0 and 6; values 0 to 4 and 6 to 10 are used,
    // 5 and 11 skipped.
    for (size_t row = 0; row < values.size(); row += static_cast<size_t>(count)) {
        if (!tuples.empty())
            tuples += ", ";
        tuples += "(";
        for (size_t i = 0; i < kColumns; ++i)
            tuples += (i ? ", '" : "'") + mysqltext::EscapeLiteral(handle, values[row + i]) + "'";
        tuples += ")";
    }
    std::cout << "Value = " << tuples << ";" << std::endl;
    // No columns are named, so the table must have exactly five, in the order of the values.
    int done = SendSqlCommand("INSERT INTO " + mysqltext::QuoteIdentifier(table) + " VALUES" + tuples + ";");
    std::cout << "MySQL_Client::AddRow Finish" << std::endl;
    return done;
}
