// The MySQL exporter's connection threads and consumer.
#include "ferrun/ZQ_7400.h"

#include "Settings.h"
#include "common/HybridQueue.h"
#include "common/SdMount.h"
#include "exporter_frame/RefusedBatch.h"
#include "exporter_frame/SenderQueue.h"
#include "ferrun/MySQL_Client.h"
#include "ferrun/MySqlText.h"
#include "legacy/Common.h"
#include "legacy/DatabaseJson.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>

namespace ferrun {

namespace {

// Moves queued records into MySQL tables, with one starter thread per configured connection. Each
// starter makes a client, a queue and a wait context, then runs a producer that is handed the
// queue and a consumer that sends batches from it as INSERT statements. The consumer connects,
// creates the database and table, peeks at a batch, and drops it from the queue only once its
// outcome is known. The settings are completed before the starters run and are only read
// afterwards, so the threads share them without a lock. Stopping takes both the caller's running
// flag and Stop, which wakes threads blocked in a client call or a wait.
constexpr int kReconnectBaseMs = 3000;
constexpr int kReconnectJitterMs = 5000;
constexpr int kStartupJitterMs = 3000;
// Without a bound the queue would grow for as long as the server is away: ConsumerWorker allows
// about this many seconds of records, but never fewer than the minimum or more than the maximum
// below.
constexpr int kRamOnlyBufferSec = 25;
constexpr uint64_t kRamOnlyMinCap = 200;
constexpr uint64_t kRamOnlyMaxCap = 5000;
const char* const kStoreDirectory = "/mnt/SD/mysql";
const char* const kLogPrefix = "[MysqlConsumer]";

// The decimal integer `text` begins with (after blanks, with a sign); none
// when it begins with none or it does not fit an int.
std::optional<int> leadingInt(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would otherwise look like ERANGE.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // "12abc" gives 12, while "abc" leaves end at begin and gives none. The INT_MIN and INT_MAX
    // tests matter where long is wider than int: there 3000000000 parses without ERANGE and would
    // be cut by the cast.
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

// A copy of the client's last error, taken right after a failure so that number, state and message
// stay together for the tests and reports that follow.
struct LastError {
    uint32_t number = 0;
    std::string state;
    std::string message;
};

LastError lastError(const MySQL_Client& client)
{
    LastError e;
    client.GetLastErrorInfo(e.number, e.state, e.message);
    return e;
}

DbConnDiag::Meta errorMeta(const LastError& e, const char* phase)
{
    DbConnDiag::Meta meta;
    meta.set("errno", static_cast<int>(e.number)).set("sqlstate", e.state).set("phase", phase);
    return meta;
}

// Refused for the content of the statement: its SQLSTATE says so, or it is
// one of the data errors the server files under the general state HY000
// (1300 invalid character string, 1366 incorrect value for a column).
bool refusedForContent(const LastError& e)
{
    return exporter_frame::IsContentRefusal(e.state) || e.number == 1300 || e.number == 1366;
}

void reportSchemaFailure(const MySQL_Client& client, const DbConnDiag::Reporter& reporter)
{
    const LastError e = lastError(client);
    // The fixed text serves when the client holds no message; a table whose settings are refused
    // in BuildColumnDefinitions, for instance, never reaches the client.
    reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kFailed,
                    e.message.empty() ? "CREATE DATABASE/TABLE failed" : e.message, errorMeta(e, "ensure-schema"));
}

}  // namespace

// 1045 is refused access, 2002 and 2003 are failures to reach the server, and 2026 is a failed TLS
// handshake. Codes for a connection lost later, such as 2006 and 2013, are not listed and come out
// as kOther.
int ClassifyMysqlConnError(unsigned errorNumber)
{
    switch (errorNumber) {
    case 1045:
        return DbConnDiag::kAuthentication;
    case 2002:
    case 2003:
        return DbConnDiag::kConnect;
    case 2026:
        return DbConnDiag::kTls;
    default:
        return DbConnDiag::kOther;
    }
}

// The key names the target and the row shape, so changing any of these values gives another key,
// while a new account or password keeps the old one. RemoteDatabase and CreateConnection must both
// build it here: the keys handed to cleanupOrphans have to equal those the queues are opened with.
std::string BuildMysqlQueueStorageKey(const nlohmann::json& settings, const std::string& key)
{
    const nlohmann::json& c = connectionOf(settings, key);
    return QueuePathResolver::makeKey({
        "Number=" + key,
        "IdentificationName=" + textSetting(c, "IdentificationName"),
        "Endpoint=" + textSetting(c, "IP") + ":" + portSetting(c),
        "Database=" + textSetting(c, "DatabaseName"),
        "Table=" + textSetting(c, "TableName"),
        "Layout=" + textSetting(c, "Layout", "Vertical"),
        "DateTimeFormat=" + textSetting(c, "DateTimeFormat", kSeparateDateTime),
    });
}

std::string getMySQLDataType(const std::string& label)
{
    static const std::unordered_map<std::string, std::string> types = {
        {"Short", "SMALLINT"},   {"Unsigned Short", "SMALLINT UNSIGNED"}, {"Long", "INT"},
        {"Unsigned Long", "BIGINT UNSIGNED"}, {"Int64", "BIGINT"},        {"Float", "FLOAT"},
        {"Double", "DOUBLE"},    {"Bool", "TINYINT(1)"},                  {"Text", "TEXT"},
        {"Timestamp", "TIMESTAMP"},
    };
    // An unknown label is no error and becomes VARCHAR(255). The map is constant after its first
    // use, so connection threads may look things up at the same time.
    auto it = types.find(label);
    return it == types.end() ? "VARCHAR(255)" : it->second;
}

// Blocks until the remote thread ends, which is after the starters of all connections have been
// joined.
void ZQ_7400::Run(std::atomic<bool>& running)
{
    std::thread remote(&ZQ_7400::RemoteDatabase, this, std::ref(running));
    remote.join();
}

nlohmann::json ZQ_7400::GetAllNeedMonitorData()
{
    return legacy::DatabaseJson(legacy::LegacyExporter::MySql).GetAllNeedMonitorData();
}

std::vector<std::string> ZQ_7400::GetRemoteDatabaseConnectionNumber(const nlohmann::json& settings)
{
    return legacy::Common::GetJsonKey(settings);
}

void ZQ_7400::RemoteDatabase(std::atomic<bool>& running)
{
    nlohmann::json settings = GetAllNeedMonitorData();
    const std::vector<std::string> keys = GetRemoteDatabaseConnectionNumber(settings);
    if (keys.empty())
        return;

    // The defaults are written into the settings before any thread starts. BuildValueColumns and
    // ConsumerWorker read Layout without a fallback, so without this step they would see no layout
    // where other reads see "Vertical".
    for (const std::string& key : keys) {
        nlohmann::json& connection = settings[key];
        if (textSetting(connection, "Layout").empty())
            connection["Layout"] = "Vertical";
        // Only a missing key is filled in here; a DateTimeFormat that is present but not text is
        // caught later by the fallback in textSetting.
        if (!connection.contains("DateTimeFormat"))
            connection["DateTimeFormat"] = kSeparateDateTime;
        if (!connection.contains("DatabaseMode"))
            connection["DatabaseMode"] = "Cycle";
    }

    std::vector<DbConnDiag::ConnectionId> ids;
    std::vector<std::string> storageKeys;
    bool someSaveData = false;
    for (const std::string& key : keys) {
        // A key that does not begin with a number gets no diagnostics id, no storage key and, by
        // the same test below, no starter thread.
        const std::optional<int> number = leadingInt(key);
        if (!number)
            continue;
        const nlohmann::json& c = settings[key];
        ids.emplace_back(*number, textSetting(c, "IP"), leadingInt(portSetting(c)).value_or(0),
                         textSetting(c, "DatabaseName"));
        if (boolSetting(c, "SaveData")) {
            someSaveData = true;
            storageKeys.push_back(BuildMysqlQueueStorageKey(settings, key));
        }
    }

    std::string sdMessage;
    const bool sdAvailable = SdMount::MountSd("/mnt/SD", &sdMessage);
    bool storeReady = false;
    // The store directory is touched only when some connection saves its data and the card is
    // mounted. storageKeys must be complete by now, since cleanupOrphans is given it as the list
    // of stores in use.
    if (someSaveData && sdAvailable && QueuePathResolver::ensureDir(kStoreDirectory)) {
        storeReady = true;
        QueuePathResolver::cleanupOrphans(kStoreDirectory, storageKeys);
    }
    auto diagnostics = std::make_shared<DbConnDiag>("mysql", ids, sdAvailable, sdMessage, true);

    // The starters hold this reference to a local, which stays valid because they are all joined
    // before the function returns. Detaching one would leave it reading freed settings.
    const nlohmann::json& shared = settings;
    std::vector<std::thread> starters;
    for (const std::string& key : keys) {
        const std::optional<int> number = leadingInt(key);
        if (!number)
            continue;
        // The key and the reporter are copied into the thread, since the loop's own variables
        // change or end before it does. The catch is needed because an exception leaving a thread
        // function ends the whole process.
        starters.emplace_back([this, &shared, key, &running, storeReady, reporter = diagnostics->For(*number)] {
            try {
                CreateConnection(shared, key, running, storeReady, reporter);
            } catch (const std::exception&) {
                // A connection that cannot be set up ends its starter quietly.
            }
        });
    }
    for (std::thread& starter : starters) {
        starter.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Owns what the two workers share and returns only after both have ended, which is what makes the
// raw client pointer and the settings reference they receive valid.
void ZQ_7400::CreateConnection(const nlohmann::json& settings, const std::string& key, std::atomic<bool>& running,
                               bool storeReady, DbConnDiag::Reporter reporter)
{
    auto client = std::make_unique<MySQL_Client>();
    auto waitContext = std::make_shared<QueueWaitContext>();
    const nlohmann::json& c = connectionOf(settings, key);
    const bool saveData = boolSetting(c, "SaveData");
    // In the Vertical layout each variable is a row of its own, in the Horizontal one all
    // variables share a row, so the same settings yield many more records in the first.
    const size_t capacity = textSetting(c, "Layout", "Vertical") == "Vertical" ? 1000 : 100;
    const int number = leadingInt(key).value_or(0);
    // Saving takes both the connection's SaveData and a ready store: with SaveData set but no card
    // mounted, the third argument is false.
    std::shared_ptr<HybridQueue> queue = QueueFactory::MakeHybridQueue(
        kStoreDirectory, BuildMysqlQueueStorageKey(settings, key), saveData && storeReady, capacity, number, "Ferrun");

    const Workers workers{client.get(), waitContext};
    // Enlisting comes before the threads start, so there is no moment at which they run and Stop
    // cannot find them.
    Enlist(workers);
    // Unlisted before the client goes, however this ends.
    struct Listed {
        ZQ_7400& exporter;
        const MySQL_Client* client;
        // Locals are destroyed in reverse order and listed is declared after client, so the entry
        // is removed before the client is deleted. Unlist waits for workersMutex_, so a Stop in
        // progress finishes with the client first.
        ~Listed() { exporter.Unlist(client); }
    } listed{*this, client.get()};
    std::thread producer(&ZQ_7400::ProducerWorker, this, client.get(), std::cref(settings), key, queue,
                         std::ref(running), waitContext);
    std::thread consumer(&ZQ_7400::ConsumerWorker, this, client.get(), std::cref(settings), key, queue,
                         std::ref(running), waitContext, reporter);
    // The producer is joined first, so nothing more is queued when the consumer is told to stop;
    // without the wake-up that follows, the consumer could sit out its wait of up to five seconds.
    producer.join();
    // The producer ends only once running is cleared, with or without Stop.
    StopWorkers(workers);
    consumer.join();
}

// Sets stopped_ under the mutex that Enlist also takes, so a connection is either in the list
// already and stopped here, or sees the flag when it enlists. The running flag is not touched; the
// caller has to clear it for the consumer's loop to end.
void ZQ_7400::Stop()
{
    std::lock_guard<std::mutex> lock(workersMutex_);
    stopped_ = true;
    runtimeCalls_.cancel();
    for (const Workers& workers : workers_)
        StopWorkers(workers);
}

void ZQ_7400::Enlist(const Workers& workers)
{
    std::lock_guard<std::mutex> lock(workersMutex_);
    workers_.push_back(workers);
    // A connection set up after Stop would otherwise be missed, since Stop walks the list only
    // once.
    if (stopped_)
        StopWorkers(workers);
}

void ZQ_7400::Unlist(const MySQL_Client* client)
{
    std::lock_guard<std::mutex> lock(workersMutex_);
    workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                  [&](const Workers& workers) { return workers.client == client; }),
                   workers_.end());
}

// May run twice for one connection, from Stop and from CreateConnection. The client is stopped
// first to break off a call in progress; then pending is set under the wait mutex, so a consumer
// between its test and its wait cannot miss the notification.
void ZQ_7400::StopWorkers(const Workers& workers)
{
    workers.client->Stop();
    {
        std::lock_guard<std::mutex> lock(workers.waitContext->mutex);
        workers.waitContext->pending = true;
    }
    workers.waitContext->cv.notify_all();
}

// Sends the queue's records oldest first, making the connection and the schema again whenever
// connected is false. Records are peeked at and stay queued until they are inserted, set aside as
// refused, or given up on a lost connection without SaveData.
void ZQ_7400::ConsumerWorker(MySQL_Client* client, const nlohmann::json& settings, const std::string& key,
                             std::shared_ptr<HybridQueue> queue, std::atomic<bool>& running,
                             std::shared_ptr<QueueWaitContext> waitContext, DbConnDiag::Reporter reporter)
{
    const nlohmann::json& c = connectionOf(settings, key);
    const std::string header = BuildInsertHeader(settings, key);
    bool saveData = boolSetting(c, "SaveData");
    const int64_t interval = IntervalSecondsSetting(c);
    const std::string layout = textSetting(c, "Layout");
    auto names = c.find("RuntimeVariableName");
    // A missing list of variables counts as one; an empty one gives a rate of zero, which the
    // clamp below raises to the minimum.
    const size_t variableCount = names != c.end() && names->is_array() ? names->size() : 1;
    const double recordsPerSecond =
        layout == "Vertical" ? static_cast<double>(variableCount) / interval : 1.0 / interval;
    // In the Vertical layout 100 variables every second make 100 records a second, and 25 seconds
    // of them give a bound of 2500. 300 variables would give 7500 and are held to 5000; one
    // Horizontal row a second gives 25 and is raised to 200.
    exporter_frame::RamBound ramBound(
        kLogPrefix,
        std::clamp(static_cast<uint64_t>(recordsPerSecond * kRamOnlyBufferSec), kRamOnlyMinCap, kRamOnlyMaxCap));

    // True only when both the connection and the schema are in place, so a schema failure also
    // leads to a new connection on the next pass.
    bool connected = false;
    // The key's hash is mixed in because connections started at the same clock tick would
    // otherwise draw the same pauses and go to the server together.
    const auto seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      std::hash<std::string>{}(key);
    std::minstd_rand generator(static_cast<uint32_t>(seed));
    JitteredSleep(0, kStartupJitterMs, generator, running);

    auto reconnectPause = [&] { JitteredSleep(kReconnectBaseMs, kReconnectJitterMs, generator, running); };
    exporter_frame::RefusedBatch refused(kLogPrefix);

    while (running.load()) {
        // Applied at the top of each pass, before connecting, so the bound also holds while the
        // server cannot be reached and the loop never gets as far as sending.
        if (queue)
            ramBound.apply(*queue);

        if (!connected) {
            if (!ConnectToDatabase(client, settings, key, reporter)) {
                if (saveData && queue)
                    exporter_frame::keepInStore(*queue, kLogPrefix, saveData);
                reconnectPause();
                continue;
            }
            if (!EnsureSchema(client, settings, key)) {
                // Given up at a stop: no failure of the server.
                if (client->Stopped())
                    break;
                reportSchemaFailure(*client, reporter);
                // An error that a quick retry will not cure gets its own fixed pause instead of
                // the reconnect pause; the loop still tries again afterwards, so a mended server
                // is picked up without a restart.
                if (MySQL_Client::IsPermanentSchemaError(lastError(*client).number))
                    JitteredSleep(kPermanentSchemaRetryMs, 0, generator, running);
                else
                    reconnectPause();
                continue;
            }
            connected = true;
        }

        if (!queue || queue->empty()) {
            if (queue)
                queue->trySwitchToRam();
            std::unique_lock<std::mutex> lock(waitContext->mutex);
            // The queue is tested again under the lock because a record may have arrived since the
            // first test. The five-second limit lets the loop notice a cleared running flag even
            // if nobody notifies.
            if (running.load() && (!queue || queue->empty()) && !waitContext->pending)
                waitContext->cv.wait_for(lock, std::chrono::milliseconds(5000),
                                         [&] { return waitContext->pending || !running.load(); });
            // Cleared for a new record and for a stop alike; the loop's own tests then tell which
            // of the two it was.
            waitContext->pending = false;
            continue;
        }

        std::vector<Record> batch;
        if (!queue->peekBatch(batch, refused.batchLimit(exporter_frame::kSenderBatch))) {
            // The store could not be read: the queue goes on in RAM.
            exporter_frame::fallBackToRam(kLogPrefix, saveData);
            continue;
        }
        if (batch.empty())
            continue;

        // Each payload has to be a complete row in brackets: with payloads (1) and (2) the
        // statement ends in VALUES (1),(2); and is sent as one.
        std::string statement = header;
        for (size_t i = 0; i < batch.size(); ++i)
            statement += (i ? "," : "") + batch[i].payload;
        statement += ";";

        const int result = client->ExecuteSQL(statement);
        if (result == MySQL_Client::kDone) {
            // Success ends any run of refusals, so the next batch is sized afresh, and only now do
            // the sent records leave the queue.
            refused.reset();
            exporter_frame::dropOldest(*queue, batch.size(), kLogPrefix, saveData);
            reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kOk, "insert ok");
            // With a backlog the next batch goes at once.
            if (exporter_frame::caughtUp(*queue))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (result == MySQL_Client::kConnectionProblem) {
            // The records are put in the store before running is tested, so a stop during the
            // statement does not skip this step.
            if (saveData)
                exporter_frame::keepInStore(*queue, kLogPrefix, saveData);
            // A statement given up at a stop keeps its batch, and is no
            // failure of the server.
            if (!running.load())
                break;
            const LastError e = lastError(*client);
            reporter.Report(ClassifyMysqlConnError(e.number), DbConnDiag::kFailed, e.message, errorMeta(e, "execute"));
            // Without SaveData the batch that met the lost connection is given up, while records
            // queued behind it wait for the new connection.
            if (!saveData)
                exporter_frame::dropOldest(*queue, batch.size(), kLogPrefix, saveData);
            connected = false;
            reconnectPause();
        } else {
            const LastError e = lastError(*client);
            reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kFailed, e.message, errorMeta(e, "execute"));
            // 1049 is an unknown database and 1146 a missing table. If creating them works, the
            // connection is kept and the same batch is sent again; if not, the next pass starts
            // from a new connection.
            if (e.number == 1146 || e.number == 1049) {
                // The table or database went away: create it again and keep
                // the batch for the next pass.
                if (!EnsureSchema(client, settings, key))
                    connected = false;
            } else if (refusedForContent(e)) {
                // Until refusedAgain says so the batch stays queued, and the next pass asks
                // batchLimit how many records to try. Once it does, the rows are set aside before
                // they are dropped, so at no point are they in neither place.
                if (refused.refusedAgain(batch.size())) {
                    refused.setAside(exporter_frame::RefusedFolder(queue->storeFolder()), exporter_frame::payloadsOf(batch),
                                     "error " + std::to_string(e.number) + " (" + e.state + "): " + e.message);
                    exporter_frame::dropOldest(*queue, batch.size(), kLogPrefix, saveData);
                }
            } else {
                // The server failed, not the rows: the batch stays for the
                // next pass on a new connection.
                connected = false;
                reconnectPause();
            }
            // The refusal and schema branches that stay connected have no pause of their own; this
            // one keeps a repeated error from spinning the loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// The order matters, as a table needs its database; when the database fails, the table is not
// tried. Runs after each new connection and again when the server reports either one missing.
bool ZQ_7400::EnsureSchema(MySQL_Client* client, const nlohmann::json& settings, const std::string& key)
{
    return CreateDatabase(client, settings, key) && CreateDatabaseTable(client, settings, key);
}

bool ZQ_7400::ConnectToDatabase(MySQL_Client* client, const nlohmann::json& settings, const std::string& key,
                                const DbConnDiag::Reporter& reporter)
{
    const nlohmann::json& c = connectionOf(settings, key);
    const std::string host = textSetting(c, "IP");
    const std::string portText = portSetting(c);
    const std::optional<int> port = leadingInt(portText);
    // The port text "3306" is passed as 3306; text without a leading number, zero or a negative
    // number is passed as 0. The endpoint in the reports keeps the text as configured.
    const bool ok = client->ConnectDatabase(host, textSetting(c, "Account"), textSetting(c, "Password"),
                                            port && *port > 0 ? static_cast<unsigned>(*port) : 0u);
    const LastError e = lastError(*client);
    const std::string endpoint = host + ":" + portText;
    if (ok) {
        reporter.Report(DbConnDiag::kConnect, DbConnDiag::kOk, "connected", DbConnDiag::Meta().set("host", endpoint));
    } else if (!client->Stopped()) {  // given up at a stop: no failure of the server
        DbConnDiag::Meta meta = errorMeta(e, "connect");
        meta.set("host", endpoint);
        reporter.Report(ClassifyMysqlConnError(e.number), DbConnDiag::kFailed, e.message, meta);
    }
    return ok;
}

// Tries up to 20 times with a wait of 500 ms after each failure, so about ten seconds plus the
// time of the statements. A permanent error, or a wait that returns false, ends it at once.
bool ZQ_7400::CreateDatabase(MySQL_Client* client, const nlohmann::json& settings, const std::string& key)
{
    const std::string name = textSetting(connectionOf(settings, key), "DatabaseName");
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (client->CreateDatabase(name))
            return true;
        if (MySQL_Client::IsPermanentSchemaError(lastError(*client).number) ||
            !client->WaitBeforeRetry(std::chrono::milliseconds(500)))
            return false;
    }
    return false;
}

// Gives the columns that follow the date and time. False means a Horizontal connection without a
// list of variables or a map of types; an unknown layout returns true with no columns.
bool ZQ_7400::BuildValueColumns(const nlohmann::json& settings, const std::string& key, std::vector<ValueColumn>& columns)
{
    const nlohmann::json& c = connectionOf(settings, key);
    const std::string layout = textSetting(c, "Layout");
    columns.clear();
    if (layout == "Vertical") {
        columns = {{"Name", "VARCHAR(100)"}, {"Value", "VARCHAR(30)"}, {"Status", "VARCHAR(9)"}};
        return true;
    }
    if (layout != "Horizontal")
        return true;
    auto names = c.find("RuntimeVariableName");
    auto types = c.find("RuntimeVariableType");
    if (names == c.end() || !names->is_array() || types == c.end() || !types->is_object())
        return false;
    auto aliases = c.find("RuntimeVariableAlias");
    for (const auto& entry : *names) {
        const std::string name = entry.is_string() ? entry.get<std::string>() : "";
        std::string column = name;
        if (aliases != c.end() && aliases->is_object()) {
            auto alias = aliases->find(name);
            if (alias != aliases->end() && alias->is_string() && !alias->get_ref<const std::string&>().empty())
                column = alias->get<std::string>();
        }
        // The type is looked up by the variable's name, not its alias: "T1" with alias "Temp" and
        // type "Float" gives column Temp as FLOAT. A name missing from the types gets VARCHAR(30).
        auto type = types->find(name);
        columns.push_back(
            {column, type == types->end() ? "VARCHAR(30)"
                                          : getMySQLDataType(type->is_string() ? type->get<std::string>() : "")});
    }
    return true;
}

bool ZQ_7400::BuildColumnDefinitions(const nlohmann::json& settings, const std::string& key, std::string& columns)
{
    const nlohmann::json& c = connectionOf(settings, key);
    // Compares the text, not the pointers, as textSetting returns a std::string. Any format other
    // than exactly this one gives a single DateTime column.
    const bool separate = textSetting(c, "DateTimeFormat", kSeparateDateTime) == kSeparateDateTime;
    const std::string layout = textSetting(c, "Layout");
    const bool vertical = layout == "Vertical";
    std::vector<ValueColumn> values;
    columns.clear();
    if (!BuildValueColumns(settings, key, values))
        return false;
    if (!vertical && layout != "Horizontal")
        return true;
    columns = separate ? "Date VARCHAR(10), Time VARCHAR(22)" : "DateTime VARCHAR(19)";
    // The Vertical names are the fixed ones from BuildValueColumns; Horizontal names come from the
    // settings and may hold blanks or reserved words, so they must be quoted.
    for (const ValueColumn& value : values)
        columns += ", " + (vertical ? value.name : mysqltext::QuoteIdentifier(value.name)) + " " + value.type;
    // Name is part of the Vertical key because all variables of one moment share a time, and
    // without it only the first row of each moment would be kept. A Horizontal table has one row
    // per moment, so the time is enough.
    if (vertical)
        columns += separate ? ", PRIMARY KEY (Date, Time, Name)" : ", PRIMARY KEY (DateTime, Name)";
    else
        columns += separate ? ", PRIMARY KEY (Date, Time)" : ", PRIMARY KEY (DateTime)";
    return true;
}

bool ZQ_7400::CreateDatabaseTable(MySQL_Client* client, const nlohmann::json& settings, const std::string& key)
{
    // connectionOf would turn a missing key into an empty object, and the table would then be
    // built from defaults; this test makes it a failure instead.
    if (!settings.is_object() || !settings.contains(key))
        return false;
    std::string columns;
    if (!BuildColumnDefinitions(settings, key, columns))
        return false;
    return client->CreateTable(textSetting(connectionOf(settings, key), "TableName"), columns);
}

// IGNORE skips rows whose primary key is already in the table, so a batch sent again after a
// broken connection makes no duplicates. No columns are named, so values go by position: the order
// in BuildColumnDefinitions must match that of the payloads.
std::string ZQ_7400::BuildInsertHeader(const nlohmann::json& settings, const std::string& key)
{
    return "INSERT IGNORE INTO " + mysqltext::QuoteIdentifier(textSetting(connectionOf(settings, key), "TableName")) +
           " VALUES ";
}

}  // namespace ferrun
