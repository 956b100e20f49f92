#include "ferrun/MySQL_Client.h"

#include "exporter_frame/StoppableCall.h"
#include "ferrun/MySqlText.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

namespace {

// Texts are UTF-8 from end to end: the connection and the tables made here
// carry every character, four-byte ones (emoji) included.
constexpr const char* kCharacterSet = "utf8mb4";

std::once_flag g_mysql_library_init_once;
bool g_mysql_library_inited = false;

constexpr const char* kNullConnection = "MYSQL connection is null";
constexpr const char* kStoppedError = "stopped";

// How long a wait of the client library goes before it looks for a stop.
constexpr std::chrono::milliseconds kStopSlice{100};

// The handle's connect time-out, which also bounds how long a host name is
// asked for again while the name server fails.
constexpr std::chrono::seconds kConnectTimeout{10};
// The first pause before a name is asked for again; each next one doubles.
constexpr std::chrono::milliseconds kFirstLookupPause{1};
// The host text that makes the library connect through the local socket.
constexpr const char* kLocalHost = "localhost";
// The state and text the library gives its own error CR_UNKNOWN_HOST (the
// library does not export its texts).
constexpr const char* kClientErrorState = "HY000";
constexpr const char* kUnknownHostFormat = "Unknown server host '%-.100s' (%d)";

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
    unsigned connectTimeout = static_cast<unsigned>(kConnectTimeout.count());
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

// Whether the library would look `host` up itself: not for the local
// socket (no host, or "localhost"), nor for a numeric address.
bool NeedsLookup(const std::string& host)
{
    if (host.empty() || host == kLocalHost)
        return false;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found)
        ::freeaddrinfo(found);
    return error != 0;
}

// The numeric addresses of a host name in the resolver's order, or the
// resolver's error when there are none.
struct HostAddresses {
    int error = 0;
    std::vector<std::string> numeric;
};

// Looks `host` up as the client library does: TCP addresses of any family,
// asked for again while the name server fails, for up to the connect
// time-out.
HostAddresses LookUp(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    HostAddresses result;
    const auto giveUp = std::chrono::steady_clock::now() + kConnectTimeout;
    for (auto pause = kFirstLookupPause;
         (result.error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found)) == EAI_AGAIN &&
         std::chrono::steady_clock::now() < giveUp;
         pause *= 2)
        std::this_thread::sleep_for(pause);
    if (result.error != 0)
        return result;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char numeric[NI_MAXHOST];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0)
            result.numeric.emplace_back(numeric);
    }
    ::freeaddrinfo(found);
    if (result.numeric.empty())
        result.error = EAI_NONAME;
    return result;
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
    SetNullHandleError(kStoppedError);
    return true;
}

bool MySQL_Client::Addresses(const std::string& host, std::vector<std::string>& addresses)
{
    if (!NeedsLookup(host)) {
        addresses = {host};
        return true;
    }
    // The library would look the name up before it gives anything to wait
    // on, for as long as the name server takes: that is left to a thread a
    // stop can leave behind.
    const std::optional<HostAddresses> found =
        exporter_frame::callUnlessStopped([host] { return LookUp(host); }, [](const HostAddresses&) {}, stopping);
    if (!found) {
        SetNullHandleError(kStoppedError);
        return false;
    }
    if (found->error != 0) {
        char message[MYSQL_ERRMSG_SIZE];
        std::snprintf(message, sizeof message, kUnknownHostFormat, host.c_str(), found->error);
        lastErrno = CR_UNKNOWN_HOST;
        lastSqlState = kClientErrorState;
        lastError = message;
        return false;
    }
    addresses = found->numeric;
    return true;
}

bool MySQL_Client::Connect(const std::string& host, const std::vector<std::string>& addresses, const std::string& user,
                           const std::string& password, unsigned port)
{
    MYSQL* connected = nullptr;
    std::string tried;
    for (const std::string& address : addresses) {
        tried = address;
        Drive(
            [&] {
                return mysql_real_connect_start(&connected, handle, address.c_str(), user.c_str(), password.c_str(),
                                                nullptr, port, nullptr, 0);
            },
            [&](int ready) { return mysql_real_connect_cont(&connected, handle, ready); });
        // As the library with a name: the next address only when this one
        // did not take the connection.
        const unsigned error = mysql_errno(handle);
        if (connected || (error != CR_CONNECTION_ERROR && error != CR_CONN_HOST_ERROR) || stopping.load())
            break;
    }
    if (connected) {
        ClearError();
        return true;
    }
    CaptureLastError();
    // The library names the address it was given; the text names the host
    // as configured, as when the library looked it up.
    const std::string named = "'" + tried + "'";
    const size_t at = lastError.find(named);
    if (tried != host && at != std::string::npos)
        lastError.replace(at, named.size(), "'" + host + "'");
    return false;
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
    std::vector<std::string> addresses;
    if (RefuseWhenStopped() || !Addresses(host, addresses))
        return false;
    // A handle that held a connection (still connected, or lost) is replaced
    // by a fresh one: connecting it again would leak the client library's
    // buffers of the old connection.
    if (!hadConnection) {
        hadConnection = Connect(host, addresses, user, password, port);
        if (hadConnection || lastErrno != CR_ALREADY_CONNECTED)
            return hadConnection;
    }
    CloseHandle();
    handle = mysql_init(nullptr);
    hadConnection = false;
    if (!handle) {
        SetNullHandleError("mysql_init failed during 2058 reset");
        return false;
    }
    SetOptions(handle, 3);
    hadConnection = Connect(host, addresses, user, password, port);
    return hadConnection;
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
