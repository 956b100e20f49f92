/*
 * Samples a connection's variables on one thread and writes them to PostgreSQL on another, with
 * queue_ carrying the row texts between them. ProducerWorker builds and queues the rows;
 * RunConnectionWorker ensures the table, takes batches, sends them through ExecuteInsert and drops
 * them from the queue according to the outcome. The libpq handle, the refusal fields and the
 * settings from Configure have no lock and belong to the sender while it runs. stopping_ breaks
 * off network waits, so Stop sets it before joining and Initialize clears it before starting the
 * threads.
 */
#include "postgresql/PostgreSQLClient.h"

#include "exporter_frame/CycleDeadline.h"
#include "exporter_frame/ExporterHelpers.h"
#include "exporter_frame/RefusedBatch.h"
#include "exporter_frame/SenderQueue.h"
#include "exporter_frame/StoppableCall.h"
#include "postgresql/ChangeFilter.h"

#include <cron/cron.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <poll.h>

namespace gandry {

namespace {

// The base and jitter pairs are milliseconds for JitteredSleep; the jitter keeps several
// connections from retrying in step.
constexpr int kStartupJitterMs = 3000;
constexpr int kEnsureTableBaseMs = 1000;
constexpr int kEnsureTableJitterMs = 2000;
constexpr int kReconnectBaseMs = 3000;
constexpr int kReconnectJitterMs = 5000;
constexpr int kSchemaFatalBaseMs = 10000;
constexpr int kSchemaFatalJitterMs = 10000;
constexpr double kRamOnlyBufferSec = 25;
constexpr size_t kRamOnlyMinCap = 200;
constexpr size_t kRamOnlyMaxCap = 5000;
constexpr const char* kLogPrefix = "[Gandry]";
constexpr std::chrono::milliseconds kPollSlice{200};

using Deadline = std::chrono::steady_clock::time_point;

// Waits for `events` on the socket in slices, so that a stop is seen within
// one; false at the deadline, on a stop or on a poll error.
bool waitSocket(int socket, short events, Deadline deadline, const std::atomic<bool>& stopping)
{
    while (!stopping.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kPollSlice).count()));
        // An error or hang-up on the socket also counts as ready; the libpq call that follows then
        // finds it.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// libpq returns null for a field it does not have, and building a std::string from null is
// undefined.
std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

// libpq's messages end in a line feed; the diagnostics keep the text only.
std::string trimmed(std::string message)
{
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

std::string sqlState(const PGresult* result)
{
    return result ? text(PQresultErrorField(result, PG_DIAG_SQLSTATE)) : std::string();
}

bool commandOk(const PGresult* result)
{
    return result && PQresultStatus(result) == PGRES_COMMAND_OK;
}

bool succeeded(const PGresult* result)
{
    return commandOk(result) || (result && PQresultStatus(result) == PGRES_TUPLES_OK);
}

// A zero or negative interval would sample without pause; 5 s is the
// exporter's default interval.
int effectiveInterval(const Connection& connection)
{
    return connection.IntervalSeconds > 0 ? connection.IntervalSeconds : 5;
}

// The result refers into config, or to a shared empty list for an unknown number, so config must
// outlive the workers that hold it and must not change under them.
const std::vector<PointSpec>& pointsOf(const exporter::PostgreSQLConfig& config, int number)
{
    static const std::vector<PointSpec> none;
    const auto& all = config.GetPointsByConnection();
    const auto it = all.find(number);
    return it == all.end() ? none : it->second;
}

}  // namespace

// Queued row texts hold values without column names, so the layout and timestamp format that fix
// their order are part of the key, next to the target itself.
std::string BuildPostgreSQLQueueStorageKey(const Connection& connection)
{
    return QueuePathResolver::makeKey({
        "Number=" + std::to_string(connection.Number),
        "IdentificationName=" + connection.IdentificationName,
        "Endpoint=" + connection.Host + ":" + connection.Port,
        "Database=" + connection.Database,
        "Table=" + connection.Table,
        "User=" + connection.Username,
        "Layout=" + connection.Layout,
        "DateTimeFormat=" + connection.DateTimeFormat,
    });
}

// Rows per second times 25, then clamped. Vertically, 100 points every 5 s give 20 x 25 = 500, and
// 1000 points every second give 25000, cut to 5000; one horizontal row per second gives 25, raised
// to 200. A vertical connection without points counts as having one.
size_t RamOnlyCap(const Connection& connection, size_t pointCount)
{
    const double interval = effectiveInterval(connection);
    const double rowsPerSecond = IsVertical(connection) ? static_cast<double>(std::max<size_t>(pointCount, 1)) / interval
                                                        : 1.0 / interval;
    const auto cap = static_cast<size_t>(rowsPerSecond * kRamOnlyBufferSec);
    return std::clamp(cap, kRamOnlyMinCap, kRamOnlyMaxCap);
}

// Gives null when the attempt was stopped or ran out of time, otherwise a handle that may still be
// bad and then holds libpq's error text. The caller must finish a handle it gets.
PGconn* PostgreSQLClient::connectBounded(const std::string& conninfo)
{
    // PQconnectStart looks the host name up before there is a socket to wait
    // on; with a name server that does not answer that takes the resolver's
    // time-outs, which a stop leaves behind (with the connection started).
    const std::optional<PGconn*> started = exporter_frame::callUnlessStopped(
        [conninfo] { return PQconnectStart(conninfo.c_str()); }, [](PGconn* abandoned) { PQfinish(abandoned); },
        stopping_);
    if (!started)
        return nullptr;
    PGconn* connection = *started;
    if (!connection || PQstatus(connection) == CONNECTION_BAD)
        return connection;
    const Deadline deadline = std::chrono::steady_clock::now() + kConnectLimit;
    // libpq asks its callers to begin as if the last poll had asked for writing.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        // PQsocket is asked again every round, since libpq may change sockets when it moves on to
        // another address.
        if (!waitSocket(PQsocket(connection), state == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, deadline, stopping_)) {
            PQfinish(connection);
            return nullptr;
        }
        state = PQconnectPoll(connection);
    }
    return connection;
}

// Sends the text and collects its results without blocking in libpq. Null means there is no final
// answer: timed out, stopped or failed on the way. A statement may then still be under way on the
// connection, so the callers close it. A result that is returned must be cleared by the caller.
PGresult* PostgreSQLClient::execBounded(PGconn* connection, const std::string& sql)
{
    const Deadline deadline = std::chrono::steady_clock::now() + kStatementLimit;
    if (PQsetnonblocking(connection, 1) != 0 || !PQsendQuery(connection, sql.c_str()))
        return nullptr;
    // Waits for both directions, because a server that is itself blocked on sending would not read
    // the rest of a large statement; PQconsumeInput takes in what it sent.
    for (int pending = PQflush(connection); pending != 0; pending = PQflush(connection)) {
        if (pending < 0 || !waitSocket(PQsocket(connection), POLLIN | POLLOUT, deadline, stopping_) ||
            !PQconsumeInput(connection))
            return nullptr;
    }
    // The first failed result says why; otherwise the last one counts.
    PGresult* kept = nullptr;
    // libpq accepts the next statement only after PQgetResult has given null, so the loop reads to
    // the end. The three SET commands in Connect, sent as one text, give up to three results.
    for (;;) {
        while (PQisBusy(connection)) {
            if (!waitSocket(PQsocket(connection), POLLIN, deadline, stopping_) || !PQconsumeInput(connection)) {
                PQclear(kept);
                return nullptr;
            }
        }
        PGresult* result = PQgetResult(connection);
        if (!result)
            return kept;
        // For a success followed by an error the error is kept; for three successes the last is
        // kept and the earlier ones are cleared.
        if (kept && !succeeded(kept)) {
            PQclear(result);
        } else {
            PQclear(kept);
            kept = result;
        }
    }
}

PostgreSQLClient::PostgreSQLClient(DbConnDiag::Reporter reporter)
    : reporter_(std::make_unique<DbConnDiag::Reporter>(reporter))
{
}

// The threads must be joined first, as the sender uses connection_ without a lock.
PostgreSQLClient::~PostgreSQLClient()
{
    Stop();
    Disconnect();
}

bool PostgreSQLClient::Initialize(const Connection& connection, const exporter::PostgreSQLConfig& config, bool storeReady,
                                  DbConnDiag::Reporter reporter)
{
    // A running client is stopped even when the new connection turns out not to be enabled.
    if (running_)
        Stop();
    if (!connection.Enable)
        return false;
    reporter_ = std::make_unique<DbConnDiag::Reporter>(reporter);
    queue_ = QueueFactory::MakeHybridQueue(kStoreDirectory, BuildPostgreSQLQueueStorageKey(connection),
                                           storeReady && connection.SaveData, IsVertical(connection) ? 1000 : 100,
                                           connection.Number, "Gandry");
    // Still set from an earlier Stop, this flag would make waitSocket fail at once, so it must be
    // cleared before the threads start.
    stopping_ = false;
    startThreads(this, &PostgreSQLClient::ProducerWorker, &PostgreSQLClient::RunConnectionWorker, connection, config);
    return true;
}

void PostgreSQLClient::Stop()
{
    // Set before the join, because a sender waiting in waitSocket returns early only once it sees
    // this flag.
    stopping_ = true;
    stopThreads();
}

bool PostgreSQLClient::EnqueueSQL(const std::string& row)
{
    return pushAndWake(queue_.get(), row);
}

bool PostgreSQLClient::GetRuntimeValue(std::vector<std::string> names, std::vector<ZQ_IPC_VARIABLE>& values)
{
    values.clear();
    if (names.empty())
        return false;
    std::vector<uint8_t> unused;
    return ZQ_API_ReadArray(std::move(names), values, unused) != 1;
}

void PostgreSQLClient::report(int category, int status, const std::string& message, const DbConnDiag::Meta& meta) const
{
    if (reporter_)
        reporter_->Report(category, status, message, meta);
}

void PostgreSQLClient::Configure(const std::string& host, const std::string& port, const std::string& user,
                                 const std::string& password, const std::string& database, const std::string& table)
{
    host_ = host;
    port_ = port;
    user_ = user;
    password_ = password;
    database_ = database;
    table_ = table;
}

std::string PostgreSQLClient::connectionString(const std::string& database) const
{
    return BuildConnectionString(host_, port_, database, user_, password_);
}

std::string PostgreSQLClient::errorText() const
{
    return connection_ ? trimmed(text(PQerrorMessage(connection_))) : std::string();
}

void PostgreSQLClient::Disconnect()
{
    if (connection_) {
        PQfinish(connection_);
        connection_ = nullptr;
    }
}

// Makes connection_ usable: keeps a healthy one, otherwise connects, creates the database if it is
// missing and applies the session settings. On failure connection_ ends up null, so a session
// without those settings is not used for inserts.
bool PostgreSQLClient::Connect()
{
    if (connection_) {
        if (PQstatus(connection_) == CONNECTION_OK)
            return true;
        Disconnect();
    }
    connection_ = connectBounded(connectionString(database_));
    // PQstatus gives CONNECTION_BAD for null and errorText is empty then, so a timed-out attempt
    // does not lead to creating a database. A missing role matches this text as well; the
    // maintenance connection then fails too, and its error is the one reported.
    if (PQstatus(connection_) != CONNECTION_OK && errorText().find("does not exist") != std::string::npos) {
        Disconnect();
        PGconn* maintenance = connectBounded(connectionString("postgres"));
        if (PQstatus(maintenance) == CONNECTION_OK) {
            PGresult* result = execBounded(maintenance, "CREATE DATABASE " + QuoteIdentifier(database_));
            if (!commandOk(result) && !stopping_) {
                const std::string message = trimmed(text(PQerrorMessage(maintenance)));
                report(5, 0, message.empty() ? "CREATE DATABASE failed" : message,
                       DbConnDiag::Meta().set("sqlstate", sqlState(result)).set("phase", "ensure-schema"));
            }
            PQclear(result);
            PQfinish(maintenance);
            // Tried even when CREATE DATABASE failed: another client may have created the database
            // meanwhile, and if not, this attempt supplies the error to report.
            connection_ = connectBounded(connectionString(database_));
        } else {
            // The report below carries the maintenance connection's error.
            connection_ = maintenance;
        }
    }
    // Every statement is cancelled by the server after 10 s. Row texts
    // double backslashes and quotes inside '...' literals, which is the
    // escaping of non-standard-conforming strings: select that reading so
    // a backslash in a value is stored as one backslash.
    PGresult* settings = nullptr;
    // statement_timeout without a unit is in milliseconds, hence 10 x 1000 = 10000. It is shorter
    // than the client's own 30 s, so a slow statement normally ends with an error from the server
    // and not with a dropped connection.
    if (PQstatus(connection_) == CONNECTION_OK)
        settings = execBounded(connection_, "SET statement_timeout = " +
                                                std::to_string(kServerStatementLimit.count() * 1000) +
                                                "; SET standard_conforming_strings = off; SET escape_string_warning = off");
    const bool ready = commandOk(settings);
    PQclear(settings);
    if (!ready) {
        // Given up at a stop: no failure of the server.
        if (!stopping_) {
            std::string message = errorText();
            if (message.empty())
                message = "no answer from the server within " + std::to_string(kConnectLimit.count()) + " s";
            report(ClassifyPgConnError(message), 0, message,
                   DbConnDiag::Meta().set("host", host_ + ":" + port_).set("phase", "connect"));
        }
        Disconnect();
        return false;
    }
    report(0, 1, "connected", DbConnDiag::Meta().set("host", host_ + ":" + port_));
    return true;
}

// Connects if needed, then creates the table unless it exists. Without points it succeeds once
// connected and creates nothing. schemaRefused_ is reset first, so it speaks for the latest call
// only.
bool PostgreSQLClient::EnsureTable(const Connection& connection, const exporter::PostgreSQLConfig& config)
{
    schemaRefused_ = false;
    if (!Connect())
        return false;
    const auto& points = pointsOf(config, connection.Number);
    if (points.empty())
        return true;
    PGresult* result = execBounded(connection_, BuildCreateTableStatement(connection, points));
    if (!result) {
        Disconnect();
        return false;
    }
    const bool ok = commandOk(result);
    if (!ok) {
        const std::string message = errorText();
        schemaRefused_ = IsPermanentSchemaError(sqlState(result));
        report(5, 0, message.empty() ? "CREATE TABLE failed" : message,
               DbConnDiag::Meta().set("sqlstate", sqlState(result)).set("phase", "ensure-schema"));
    }
    PQclear(result);
    return ok;
}

// Connects if needed but does not ensure the table; that is left to the worker. The refusal fields
// are cleared first and filled only for outcome 2, so they describe this statement alone.
int PostgreSQLClient::ExecuteInsert(const std::string& statement)
{
    refusalState_.clear();
    refusalText_.clear();
    if (!Connect())
        return 1;
    PGresult* result = execBounded(connection_, statement);
    if (!result) {
        // No answer within the limit, or stopped: the connection is given
        // up and the batch stays queued (a stop is no failure of the
        // server).
        Disconnect();
        if (!stopping_)
            report(0, 0, "no answer from the server within " + std::to_string(kStatementLimit.count()) + " s",
                   DbConnDiag::Meta().set("host", host_ + ":" + port_).set("phase", "execute"));
        return 1;
    }
    int outcome = 0;
    if (succeeded(result)) {
        report(5, 1, "insert ok");
    } else if (PQstatus(connection_) != CONNECTION_OK) {
        // The server answered but the session is gone. The message is copied before Disconnect
        // frees the handle that holds it; the result is separate and stays valid until PQclear.
        const std::string message = errorText();
        const std::string state = sqlState(result);
        Disconnect();
        report(ClassifyPgConnError(message), 0, message, DbConnDiag::Meta().set("sqlstate", state).set("phase", "execute"));
        outcome = 1;
    } else {
        refusalState_ = sqlState(result);
        refusalText_ = errorText();
        report(5, 0, refusalText_, DbConnDiag::Meta().set("sqlstate", refusalState_).set("phase", "execute"));
        outcome = 2;
    }
    PQclear(result);
    return outcome;
}

// Each pass takes the time, reads all variables, queues the rows and waits for the next deadline.
// The time is taken once, before reading, so the vertical rows of a pass share one timestamp and
// differ by name. Sampling does not wait for the server, since rows only go into the queue.
void PostgreSQLClient::ProducerWorker(Connection connection, const exporter::PostgreSQLConfig& config,
                                      std::atomic<bool>& running)
{
    const int interval = effectiveInterval(connection);
    const std::string mode = connection.DatabaseMode.empty() ? "Cycle-Time Alignment" : connection.DatabaseMode;
    const bool aligned = mode == "Cycle-Time Alignment";
    const bool vertical = IsVertical(connection);
    const cron::cronexpr schedule =
        cron::make_cron(aligned ? AlignedCronCommand(static_cast<unsigned>(interval), kLogPrefix, std::to_string(connection.Number))
                                : getCronCommand(static_cast<unsigned>(interval)));
    CycleWait cycleWait;
    const CycleWait::Realign realign = exporter_frame::cycleRealign(aligned, schedule);

    const auto& points = pointsOf(config, connection.Number);
    std::vector<std::string> names;
    std::vector<std::string> columns;
    for (const auto& point : points) {
        names.push_back(point.RuntimeName);
        columns.push_back(point.ColumnName);
    }
    const std::vector<size_t> horizontalColumns = HorizontalColumnPoints(points);
    // Lives as long as this thread body, so after a restart the first sample is written in full.
    ChangeFilter filter(connection.Deadband);

    while (running) {
        const auto cycleStart = std::chrono::system_clock::now();
        const auto timestamp = FormatTimestamp(connection, std::chrono::system_clock::to_time_t(cycleStart));
        std::vector<ZQ_IPC_VARIABLE> values;
        if (!names.empty() && GetRuntimeValue(names, values)) {
            if (vertical) {
                std::vector<size_t> chosen;
                // Only the vertical layout filters; a horizontal row needs a value for every
                // column and is queued whole each cycle.
                if (mode == "DataChange") {
                    chosen = filter.select(values, names.size());
                } else {
                    for (size_t i = 0; i < values.size() && i < names.size(); ++i)
                        chosen.push_back(i);
                }
                for (size_t i : chosen) {
                    // Both lists are filled in the same loop, so an index below names.size() is
                    // valid for either. A point without a column name is stored under its runtime
                    // name.
                    const std::string& column = columns[i].empty() ? names[i] : columns[i];
                    EnqueueSQL(BuildRow(timestamp, {column, values[i].value, TransformRuntimeStatus(values[i].status)}));
                }
            } else {
                std::vector<std::string> row;
                for (size_t i : horizontalColumns)
                    if (i < values.size())
                        row.push_back(values[i].value);
                EnqueueSQL(BuildRow(timestamp, row));
            }
        }

        auto deadline = exporter_frame::nextCycleDeadline(cycleStart, std::chrono::seconds(interval), aligned, schedule);
        if (!cycleWait.wait(deadline, realign, running))
            break;
    }
}

// Called when the sender found the queue empty. The queue is checked again under the lock, so a
// row that arrived since then is not left waiting. The wait ends after at most 5 s, and an early
// wake-up does no harm because the caller's loop looks at the queue again.
void PostgreSQLClient::idleWait()
{
    queue_->trySwitchToRam();
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ && queue_->empty() && !pending_)
        wake_.wait_for(lock, std::chrono::milliseconds(5000));
    pending_ = false;
}

// Works in two phases: ensure the table until that succeeds or the client stops, then send
// batches. peekBatch leaves the rows in the queue while they are sent; dropOldest removes them
// once they are written, set aside or given up.
void PostgreSQLClient::RunConnectionWorker(Connection connection, const exporter::PostgreSQLConfig& config,
                                           std::atomic<bool>& running)
{
    Configure(connection.Host, connection.Port, connection.Username, connection.Password, connection.Database,
              connection.Table);
    const auto& points = pointsOf(config, connection.Number);
    exporter_frame::RamBound ramBound(kLogPrefix, RamOnlyCap(connection, points.size()));
    // Mixes the clock with the connection number, so that connections started in the same tick
    // still get different delays.
    std::minstd_rand engine(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            static_cast<uint32_t>(std::hash<int>()(connection.Number)));

    JitteredSleep(0, kStartupJitterMs, engine, running);
    while (running) {
        if (EnsureTable(connection, config))
            break;
        if (SchemaRefused())
            JitteredSleep(kPermanentSchemaRetryMs, 0, engine, running);
        else
            JitteredSleep(kEnsureTableBaseMs, kEnsureTableJitterMs, engine, running);
    }
    const std::string head = BuildInsertHead(connection, points);

    exporter_frame::RefusedBatch refused(kLogPrefix);
    std::vector<Record> batch;
    while (running) {
        ramBound.apply(*queue_);
        if (head.empty()) {
            // A horizontal table without points: nothing is ever sent.
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(5000), [&] { return !running_; });
            continue;
        }
        if (queue_->empty()) {
            idleWait();
            continue;
        }
        if (!queue_->peekBatch(batch, refused.batchLimit(exporter_frame::kSenderBatch))) {
            // The store could not be read: the queue goes on in RAM.
            exporter_frame::fallBackToRam(kLogPrefix, connection.SaveData);
            continue;
        }
        if (batch.empty())
            continue;
        const std::vector<std::string> rows = exporter_frame::payloadsOf(batch);
        const int outcome = ExecuteInsert(BuildInsertStatement(head, rows));
        // Refusals that IsContentRefusal does not accept go on to the default case of the switch.
        if (outcome == 2 && exporter_frame::IsContentRefusal(RefusalState())) {
            // Tried again after the table is ensured (a dropped table is
            // class 42 too); set aside once its tries are used up.
            if (refused.refusedAgain(batch.size())) {
                // The rows are set aside before the queue lets go of them; afterwards there would
                // be no other copy but this local one.
                refused.setAside(exporter_frame::RefusedFolder(queue_->storeFolder()), rows,
                                 "SQLSTATE " + RefusalState() + ": " + RefusalText());
                exporter_frame::dropOldest(*queue_, batch.size(), kLogPrefix, connection.SaveData);
            } else {
                EnsureTable(connection, config);
                JitteredSleep(kEnsureTableBaseMs, kEnsureTableJitterMs, engine, running);
            }
            continue;
        }
        switch (outcome) {
        case 0:
            refused.reset();
            exporter_frame::dropOldest(*queue_, batch.size(), kLogPrefix, connection.SaveData);
            if (exporter_frame::caughtUp(*queue_))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        case 1:
            // With saving on, the rows stay for a later try, and the pause gives the server time
            // to return. Without it the batch is given up without a pause, and the next
            // ExecuteInsert connects again.
            if (connection.SaveData) {
                exporter_frame::keepInStore(*queue_, kLogPrefix, connection.SaveData);
                EnsureTable(connection, config);
                JitteredSleep(kReconnectBaseMs, kReconnectJitterMs, engine, running);
            } else {
                exporter_frame::dropOldest(*queue_, batch.size(), kLogPrefix, connection.SaveData);
            }
            break;
        // Reached with outcome 2 when the refusal is not about the content of the batch. The table
        // is ensured again in case it is what is missing, and the pause starts from 10 s, against
        // 3 s after a lost connection.
        default:
            if (connection.SaveData)
                exporter_frame::keepInStore(*queue_, kLogPrefix, connection.SaveData);
            else
                exporter_frame::dropOldest(*queue_, batch.size(), kLogPrefix, connection.SaveData);
            EnsureTable(connection, config);
            JitteredSleep(kSchemaFatalBaseMs, kSchemaFatalJitterMs, engine, running);
            break;
        }
    }
}

}  // namespace gandry
