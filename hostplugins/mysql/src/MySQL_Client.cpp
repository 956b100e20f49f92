#include "ferrun/MySQL_Client.h"

#include "ferrun/MySqlText.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>

namespace {

// Texts are UTF-8 from end to end: the connection and the tables made here
// carry every character, four-byte ones (emoji) included.
constexpr const char* kCharacterSet = "utf8mb4";

std::once_flag g_mysql_library_init_once;
bool g_mysql_library_inited = false;

constexpr const char* kNullConnection = "MYSQL connection is null";

// How long a wait of the client library goes before it looks for a stop.
constexpr std::chrono::milliseconds kStopSlice{100};

bool EnsureMySqlLibraryInitialized()
{
    std::call_once(g_mysql_library_init_once, [] {
        g_mysql_library_inited = mysql_library_init(0, nullptr, nullptr) == 0;
        if (!g_mysql_library_inited)
            std::cout << "mysql_library_init failed" << std::endl;
    });
    return g_mysql_library_inited;
}

void SetOptions(MYSQL* handle, unsigned readWriteTimeout)
{
    my_bool reconnect = 1;
    unsigned connectTimeout = 10;
    mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &readWriteTimeout);
    mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &readWriteTimeout);
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, kCharacterSet);
    // The library's default stack for its non-blocking operations.
    mysql_options(handle, MYSQL_OPT_NONBLOCK, nullptr);
}

// The library's wait flags of poll's answer for the socket.
int readyFlags(short revents)
{
    int ready = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR))
        ready |= MYSQL_WAIT_READ;
    if (revents & (POLLOUT | POLLHUP | POLLERR))
        ready |= MYSQL_WAIT_WRITE;
    if (revents & POLLPRI)
        ready |= MYSQL_WAIT_EXCEPT;
    // A socket poll cannot take (closed under the library) ends the wait as
    // its time-out would.
    return ready ? ready : MYSQL_WAIT_TIMEOUT;
}

bool IsConnectionError(uint32_t number)
{
    switch (number) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool MySQL_Client::IsPermanentSchemaError(uint32_t number)
{
    switch (number) {
    case ER_PARSE_ERROR:
    case ER_BAD_DB_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_TOO_LONG_IDENT:
    case ER_WRONG_TABLE_NAME:
    case ER_WRONG_DB_NAME:
    case ER_WRONG_COLUMN_NAME:
    case ER_DUP_FIELDNAME:
    case ER_TOO_MANY_FIELDS:
    case ER_TOO_BIG_ROWSIZE:
    case ER_TOO_LONG_KEY:
    case ER_INVALID_CHARACTER_STRING:  // e.g. an emoji in a name, which no identifier can hold
        return true;
    default:
        return false;
    }
}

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
    if (!EnsureMySqlLibraryInitialized())
        return;
    MYSQL* created = mysql_init(nullptr);
    if (!created) {
        std::cout << "mysql_init failed" << std::endl;
        return;
    }
    SetOptions(created, 10);
    std::lock_guard<std::mutex> lock(mutex);
    handle = created;
}

void MySQL_Client::Close()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle)
        return;
    FreeSqlCommandBuffer();
    CloseHandle();
    hadConnection = false;
}

void MySQL_Client::CloseHandle()
{
    Drive([&] { return mysql_close_start(handle); }, [&](int ready) { return mysql_close_cont(handle, ready); });
    handle = nullptr;
}

template <typename Start, typename Resume>
void MySQL_Client::Drive(Start start, Resume resume)
{
    for (int status = start(); status != 0; status = resume(Await(status))) {
    }
}

int MySQL_Client::Await(int status) const
{
    using Clock = std::chrono::steady_clock;
    const bool timed = (status & MYSQL_WAIT_TIMEOUT) != 0;
    const Clock::time_point deadline =
        timed ? Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(handle)) : Clock::time_point::max();
    short events = 0;
    if (status & MYSQL_WAIT_READ)
        events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE)
        events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT)
        events |= POLLPRI;
    pollfd entry{static_cast<int>(mysql_get_socket(handle)), events, 0};
    while (!stopping.load()) {
        std::chrono::milliseconds slice = kStopSlice;
        if (timed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return MYSQL_WAIT_TIMEOUT;
            slice = std::min(slice, left);
        }
        const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready > 0)
            return readyFlags(entry.revents);
        if (ready < 0 && errno != EINTR)
            return MYSQL_WAIT_TIMEOUT;
    }
    // Stopped: the library ends the operation as at its own time-out.
    return MYSQL_WAIT_TIMEOUT;
}

bool MySQL_Client::RefuseWhenStopped()
{
    if (!stopping.load())
        return false;
    SetNullHandleError("stopped");
    return true;
}

bool MySQL_Client::Connect(const std::string& host, const std::string& user, const std::string& password,
                           unsigned port)
{
    MYSQL* connected = nullptr;
    Drive(
        [&] {
            return mysql_real_connect_start(&connected, handle, host.c_str(), user.c_str(), password.c_str(), nullptr,
                                            port, nullptr, 0);
        },
        [&](int ready) { return mysql_real_connect_cont(&connected, handle, ready); });
    return connected != nullptr;
}

int MySQL_Client::Query(const std::string& statement)
{
    int failed = 1;
    Drive([&] { return mysql_real_query_start(&failed, handle, statement.data(), statement.size()); },
          [&](int ready) { return mysql_real_query_cont(&failed, handle, ready); });
    return failed;
}

bool MySQL_Client::ConnectDatabase(const std::string& host, const std::string& user, const std::string& password,
                                   unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle) {
        SetNullHandleError(kNullConnection);
        return false;
    }
    if (RefuseWhenStopped())
        return false;
    // A handle that held a connection (still connected, or lost) is replaced
    // by a fresh one: connecting it again would leak the client library's
    // buffers of the old connection.
    bool connected = false;
    if (!hadConnection) {
        connected = Connect(host, user, password, port);
        if (connected || mysql_errno(handle) != CR_ALREADY_CONNECTED) {
            if (!connected)
                CaptureLastError();
            hadConnection = connected;
            if (connected)
                ClearError();
            return connected;
        }
    }
    CloseHandle();
    handle = mysql_init(nullptr);
    hadConnection = false;
    if (!handle) {
        SetNullHandleError("mysql_init failed during 2058 reset");
        return false;
    }
    SetOptions(handle, 3);
    connected = Connect(host, user, password, port);
    if (!connected) {
        CaptureLastError();
        return false;
    }
    hadConnection = true;
    ClearError();
    return true;
}

bool MySQL_Client::SendSqlCommand(std::string statement)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle || RefuseWhenStopped())
        return false;
    if (Query(statement) != 0) {
        CaptureLastError();
        return false;
    }
    ClearError();
    return true;
}

int MySQL_Client::ExecuteSQL(const std::string& statement)
{
    std::lock_guard<std::mutex> lock(mutex);
    FreeSqlCommandBuffer();
    if (!handle) {
        SetNullHandleError(kNullConnection);
        return kConnectionProblem;
    }
    if (RefuseWhenStopped())
        return kConnectionProblem;
    if (Query(statement) == 0) {
        ClearError();
        return kDone;
    }
    CaptureLastError();
    if (lastErrno == ER_DUP_ENTRY)
        return kDone;
    // Given up at a stop: whatever the library made of it, the statement
    // was not confirmed.
    return IsConnectionError(lastErrno) || stopping.load() ? kConnectionProblem : kStatementFailed;
}

bool MySQL_Client::CreateDatabase(const std::string& name)
{
    const std::string quoted = mysqltext::QuoteIdentifier(name);
    if (SendSqlCommand("USE " + quoted + ";"))
        return true;
    if (!SendSqlCommand("CREATE DATABASE " + quoted + " CHARACTER SET " + kCharacterSet + ";"))
        return false;
    return SendSqlCommand("USE " + quoted + ";");
}

bool MySQL_Client::CreateTable(const std::string& name, const std::string& columns)
{
    const std::string statement =
        "CREATE TABLE " + mysqltext::QuoteIdentifier(name) + " (" + columns + ") DEFAULT CHARSET=" + kCharacterSet + ";";
    for (;;) {
        if (SendSqlCommand(statement))
            return true;
        uint32_t number = 0;
        std::string state, message;
        GetLastErrorInfo(number, state, message);
        if (number == ER_TABLE_EXISTS_ERROR)
            return true;
        if (IsPermanentSchemaError(number) || !WaitBeforeRetry(std::chrono::seconds(1)))
            return false;
    }
}

bool MySQL_Client::WaitBeforeRetry(std::chrono::milliseconds pause)
{
    std::unique_lock<std::mutex> lock(retryMutex);
    return !retryWake.wait_for(lock, pause, [&] { return stopping.load(); });
}

void MySQL_Client::Stop()
{
    {
        std::lock_guard<std::mutex> lock(retryMutex);
        stopping = true;
    }
    retryWake.notify_all();
}

void MySQL_Client::CaptureLastError()
{
    if (!handle) {
        SetNullHandleError(kNullConnection);
        return;
    }
    lastErrno = mysql_errno(handle);
    const char* state = mysql_sqlstate(handle);
    lastSqlState = state ? state : "";
    lastError = mysql_error(handle);
}

void MySQL_Client::GetLastErrorInfo(uint32_t& errorNumber, std::string& sqlState, std::string& message) const
{
    errorNumber = lastErrno;
    sqlState = lastSqlState;
    message = lastError;
}

void MySQL_Client::FreeSqlCommandBuffer()
{
    if (!handle)
        return;
    do {
        if (MYSQL_RES* result = mysql_store_result(handle))
            mysql_free_result(result);
    } while (mysql_next_result(handle) == 0);
}

void MySQL_Client::SetNullHandleError(const char* message)
{
    lastErrno = 0;
    lastSqlState.clear();
    lastError = message;
}

void MySQL_Client::ClearError()
{
    lastErrno = 0;
    lastSqlState.clear();
    lastError.clear();
}
