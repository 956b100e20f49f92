// The MySQL exporter's client: one connection handle of the MySQL client
// library, used by one configured connection. It keeps the last error of the
// handle (number, SQL state, text) so that its caller can classify and
// report failures, and serialises its statements with its own mutex.
//
// The handle runs the library's non-blocking interface: this client does
// the waiting, for what the library asks (the socket, the library's own
// time-outs), in short slices, so that Stop gives up a connect or statement
// in flight at once from any thread while the library's time-outs hold in
// normal operation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct st_mysql;

class MySQL_Client {
public:
    // Result of ExecuteSQL.
    enum ExecuteResult : int {
        kDone = 0,               // succeeded, or failed only on a duplicate key
        kConnectionProblem = 1,  // no handle, or the server cannot be reached
        kStatementFailed = 2,    // any other error
    };

    MySQL_Client();
    ~MySQL_Client();
    MySQL_Client(const MySQL_Client&) = delete;
    MySQL_Client& operator=(const MySQL_Client&) = delete;

    // Initialises the client library (once per process), creates the handle
    // and sets its options (automatic reconnect, timeouts of 10 s, the
    // connection's character set utf8mb4).
    void Initial();
    void Close();

    // Connects without a default database; a handle that is still connected
    // is replaced by a fresh one with read and write timeouts of 3 s. A
    // host name is looked up here (a stop gives the lookup up at once) and
    // its addresses are tried in turn, as the library would.
    bool ConnectDatabase(const std::string& host, const std::string& user, const std::string& password,
                         unsigned port);

    bool SendSqlCommand(std::string statement);
    int ExecuteSQL(const std::string& statement);

    // USE the database, creating it (character set utf8mb4) first when that
    // fails.
    bool CreateDatabase(const std::string& name);
    // CREATE TABLE `name` (columns) with the default character set utf8mb4,
    // whatever the server's; an existing table counts as success.
    // Errors other than permanent ones (IsPermanentSchemaError) are retried
    // every second until the statement succeeds or Stop() is called.
    bool CreateTable(const std::string& name, const std::string& columns);
    // Waits `pause` before a retry: false at once when Stop() was called
    // (before or during the wait).
    bool WaitBeforeRetry(std::chrono::milliseconds pause);
    // Safe from any thread, at any time: ends a running or later retry wait
    // (WaitBeforeRetry, CreateTable's loop), and gives up within a fraction
    // of a second a connect (its host-name lookup too) or statement in
    // flight and every later one. A statement given up counts as a
    // connection problem; the connection is closed by the library as after
    // its own time-out.
    void Stop();
    // Stop() was called: whatever failed since may have failed for it.
    bool Stopped() const { return stopping.load(); }
    // Errors that trying the same schema statement again cannot overcome:
    // syntax, bad or over-long names (a character no name can hold, such as
    // an emoji, too), unknown database, missing rights.
    static bool IsPermanentSchemaError(uint32_t errorNumber);

    void CaptureLastError();
    void GetLastErrorInfo(uint32_t& errorNumber, std::string& sqlState, std::string& message) const;
    void FreeSqlCommandBuffer();

    // The client library's handle (null when it could not be created).
    st_mysql* NativeHandle() const { return handle; }

private:
    void SetNullHandleError(const char* message);
    void ClearError();
    // True, with the error "stopped", once Stop() was called.
    bool RefuseWhenStopped();
    // Runs one operation of the library's non-blocking interface to its end:
    // `start` begins it, `resume` goes on with what Await found; both return
    // what the library waits for next (0 when done).
    template <typename Start, typename Resume>
    void Drive(Start start, Resume resume);
    // Waits for what `status` asks (the socket's events, the library's
    // time-out) and returns what happened; the time-out at once on Stop.
    int Await(int status) const;
    // mysql_close of `handle` (null afterwards), driven like every other
    // operation.
    void CloseHandle();
    // The host texts the library is to connect to for `host`: `host` itself
    // when the library would not look it up, otherwise the numeric
    // addresses it has, looked up where a stop need not wait. False, with
    // the error (the library's for an unknown host, or "stopped"), when
    // there are none.
    bool Addresses(const std::string& host, std::vector<std::string>& addresses);
    // mysql_real_connect without a default database to `addresses` (those
    // of `host`) in turn, until one takes the connection; true when
    // connected, otherwise with the error of the last, naming `host`.
    bool Connect(const std::string& host, const std::vector<std::string>& addresses, const std::string& user,
                 const std::string& password, unsigned port);
    // mysql_real_query; 0 when it succeeded.
    int Query(const std::string& statement);

    st_mysql* handle = nullptr;
    bool hadConnection = false;  // `handle` was connected once
    std::mutex mutex;
    uint32_t lastErrno = 0;
    std::string lastSqlState;
    std::string lastError;

    std::atomic<bool> stopping{false};
    std::mutex retryMutex;
    std::condition_variable retryWake;
};
