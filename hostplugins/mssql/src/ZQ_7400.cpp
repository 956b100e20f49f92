/*
 * Samples runtime variables and writes them to SQL Server, with three threads for each configured
 * connection. Factory() puts each sample as one row group into the incoming queue, MovingWorker()
 * has ContinueTransmission work on both queues about once a second, and Truck() inserts the front
 * row group of the sending queue. Each queue has its own mutex, which is not held here during a
 * database call or a read of the variables. A row group keeps its place in the sending queue until
 * it is written, found unchanged or set aside after repeated refusals. Run() builds the queues and
 * owns everything the threads refer to.
 */
#include "mssql/ZQ_7400.h"

#include "mssql/ContinueTransmission.h"

#include "common/SdMount.h"
#include "common/Utilities.h"
#include <cron/cron.h>
#include "exporter_frame/CycleDeadline.h"
#include "exporter_frame/ExporterHelpers.h"
#include "exporter_frame/RefusedBatch.h"
#include "legacy/DatabaseJson.h"
#include "legacy/RuntimeDBus.h"
#include "platform/HostPath.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

namespace mssql {

namespace {

// A row group is a flat list of strings, seven to a row. The change detection relies on the places
// in a row: 2 is the name, 4 the type, 5 the value and 6 the status.
constexpr std::size_t kStep = 7;
constexpr std::size_t kRowGroupsPerInsert = 1;
// The mover's read-back counts the row groups gone from the sending queue as
// handled (SpillReadBack): a failed write puts back one row group in place
// of those it took, so it must take one.
static_assert(kRowGroupsPerInsert == 1, "a put-back must leave the sending queue as long as before");
// Samples waiting to be moved on; beyond this the oldest are dropped, as the
// other exporters bound their RAM queues.
constexpr std::size_t kIncomingCap = 5000;
// The pause before a row group refused for its content is tried again.
constexpr long long kContentRetryMs = 1000;
const char* const kLogPrefix = "[Dalvren]";
// Only a DateTimeFormat equal to this whole text gives separate Date and Time columns; any other
// gives one DateTime column.
const char* const kSplitTime = "yyyy-MM-dd,HH:mm:ss";

// A value that is missing or not a JSON string gives the fallback, so a setting stored as a number
// is not converted.
std::string text(const nlohmann::json& object, const char* key, const std::string& fallback = "") {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

unsigned intervalSeconds(const nlohmann::json& connection) {
    return static_cast<unsigned>(IntervalSecondsSetting(connection));
}

void sleepMs(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The number at the start of a text; 0 when there is none.
double leadingNumber(const std::string& value) { return std::strtod(value.c_str(), nullptr); }

// The decimal number at the start of a key, if any.
bool leadingInt(const std::string& key, int& out) {
    // Without a leading digit `out` keeps the caller's default: "12_a" gives 12, while "a12" and
    // "-3" change nothing. The cast is needed because isdigit() is undefined for negative char
    // values.
    if (key.empty() || !std::isdigit(static_cast<unsigned char>(key[0]))) return false;
    out = std::atoi(key.c_str());
    return true;
}

DbConnDiag::Meta errorMeta(const DatabaseClient& client, const char* phase) {
    std::string state, message;
    std::int32_t native = 0;
    client.GetLastErrorInfo(state, native, message);
    DbConnDiag::Meta meta;
    meta.set("errno", native).set("sqlstate", state).set("phase", phase);
    return meta;
}

std::string lastMessage(const DatabaseClient& client, const std::string& fallback) {
    std::string state, message;
    std::int32_t native = 0;
    client.GetLastErrorInfo(state, native, message);
    return message.empty() ? fallback : message;
}

// The settings a writer needs, read once when its thread starts. Any Layout other than
// "Horizontal" means vertical, the same rule as in GetDescriptionColumn(); the two must agree, or
// the table's columns would not fit the layout passed along with them.
struct WriterSettings {
    explicit WriterSettings(const nlohmann::json& connection)
        : interval(intervalSeconds(connection)),
          columns(ZQ_7400::GetDescriptionColumn(connection)),
          database(text(connection, "DatabaseName")),
          table(text(connection, "TableName")),
          format(text(connection, "DateTimeFormat")),
          layout(text(connection, "Layout") == "Horizontal" ? Horizontal : Vertical),
          host(text(connection, "ServerName") + ":" + text(connection, "Port")) {}
    unsigned interval;
    std::string columns, database, table, format;
    int layout;
    std::string host;
};

// Connects and ensures database and table; retries after the interval until it works.
std::unique_ptr<DatabaseClient> connectAndEnsure(const nlohmann::json& connection, const WriterSettings& s,
                                                 const DbConnDiag::Reporter& reporter) {
    for (;;) {
        // Each try starts with a new client, so nothing of a failed connection carries over.
        auto client = std::make_unique<DatabaseClient>();
        if (!client->Connection(connection)) {
            std::string state, message;
            std::int32_t native = 0;
            client->GetLastErrorInfo(state, native, message);
            DbConnDiag::Meta meta;
            meta.set("errno", native).set("sqlstate", state).set("host", s.host).set("phase", "connect");
            reporter.Report(ClassifyMsSqlConnError(state, native), DbConnDiag::kFailed, message, meta);
        } else {
            // The connection is reported as good before the schema is tried, so a failing CREATE
            // shows up as a schema problem and not as a lost server.
            reporter.Report(DbConnDiag::kConnect, DbConnDiag::kOk, "connected",
                            DbConnDiag::Meta().set("host", s.host));
            if (!client->CreateDatabase(s.database)) {
                reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kFailed,
                                lastMessage(*client, "CREATE DATABASE failed"), errorMeta(*client, "ensure-schema"));
            } else if (!client->CreateTable(s.table, s.columns, s.layout)) {
                reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kFailed,
                                lastMessage(*client, "CREATE TABLE failed"), errorMeta(*client, "ensure-schema"));
            } else {
                return client;
            }
        }
        // The client is destroyed before the pause, so a connection whose schema step failed is
        // not held open while waiting.
        client.reset();
        std::this_thread::sleep_for(std::chrono::seconds(s.interval));
    }
}

// After a failed write of the k front row groups (`putBack` goes back in
// their place): true to go on with the same connection, false to
// reconnect. A refusal for content is tried again after a short pause on
// the same connection and set aside once it has had its tries; anything
// else waits the pause of a failed connect before the reconnect.
bool settleFailedWrite(const DatabaseClient& client, const WriterSettings& s, RowGroupQueue& sending,
                       std::mutex& sendingMutex, std::size_t k, const RowList& putBack,
                       exporter_frame::RefusedBatch& refused, const std::string& refusedFolder) {
    // The order of the test below matters: refusedAgain() is called only for a refusal of the
    // content, so a lost connection does not use up one of the row group's tries.
    const bool content = client.LastRefusedForContent();
    if (content && refused.refusedAgain(1)) {
        std::string state, message;
        std::int32_t native = 0;
        client.GetLastErrorInfo(state, native, message);
        refused.setAside(refusedFolder, {ContinueTransmission::EncodeLine(putBack)},
                         "SQLSTATE " + state + " (" + std::to_string(native) + "): " + message);
        // The writer looks only at the front of the queue, so the refused row group has to leave
        // it before those behind it can be written.
        std::lock_guard<std::mutex> lock(sendingMutex);
        DatabaseClient::ClearBeforeDeque(sending, k);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(sendingMutex);
        // One row group replaces the one taken, so the queue keeps its length and
        // SpillReadBack::commit() does not take the failed group for handled.
        DatabaseClient::SortOutBeforeDeque(sending, k, putBack);
    }
    if (content) {
        sleepMs(kContentRetryMs);
        return true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(s.interval));
    return false;
}

void reportInsertFailure(const DatabaseClient& client, const DbConnDiag::Reporter& reporter) {
    std::string state, message;
    std::int32_t native = 0;
    client.GetLastErrorInfo(state, native, message);
    // This is a prefix test for the whole SQLSTATE class, so "08S01" and "08003" both return here.
    if (state.rfind("08", 0) == 0) return;  // a lost connection: the next connect reports it
    reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kFailed, message.empty() ? "INSERT failed" : message,
                    errorMeta(client, "execute"));
}

// The front row groups to write, or an empty list after a pause when there are none.
bool takeFront(RowGroupQueue& sending, std::mutex& sendingMutex, std::size_t& k, RowList& rows) {
    {
        std::lock_guard<std::mutex> lock(sendingMutex);
        if (!sending.empty()) {
            // The lock ends with this block, but the k groups keep their places in the queue. The
            // caller must follow up with ClearBeforeDeque() or settleFailedWrite() for the same k.
            k = DatabaseClient::GetBeforeDequeUseLength(sending.size(), kRowGroupsPerInsert);
            rows = DatabaseClient::GetBeforeDequeRowArray(sending, k);
            return true;
        }
    }
    // The lock is already released here, so the mover can fill the queue during the pause.
    sleepMs(500);
    return false;
}

}  // namespace

// Authentication is tested first and either sign of it is enough: state "08001" with native error
// 18456 counts as authentication, not as a failed connect. What matches neither test becomes
// kOther.
int ClassifyMsSqlConnError(const std::string& sqlstate, int nativeError) {
    if (sqlstate.rfind("28", 0) == 0 || nativeError == 18456 || nativeError == 4060) return DbConnDiag::kAuthentication;
    if (sqlstate == "08001" || sqlstate == "IM002") return DbConnDiag::kConnect;
    return DbConnDiag::kOther;
}

// Builds the column list for CREATE TABLE. The vertical layout has fixed columns and one row per
// variable; the horizontal one has the time first and then a column for each configured variable,
// in the order of RuntimeVariableName.
std::string ZQ_7400::GetDescriptionColumn(const nlohmann::json& connection) {
    const std::string format = text(connection, "DateTimeFormat");
    const bool horizontal = text(connection, "Layout") == "Horizontal";
    if (!horizontal)
        return format == kSplitTime ? "Date nchar(10), Time nchar(22), Name nchar(100), Attribute nchar(12), "
                                      "DataType nchar(14), Value nchar(20), Status nchar(9)"
                                    : "DateTime nchar(19), Name nchar(100), Attribute nchar(12), DataType nchar(14), "
                                      "Value nchar(20), Status nchar(9)";
    std::string columns = format == kSplitTime ? "Date nchar(10), Time nchar(8), " : "DateTime nchar(19), ";
    const auto names = connection.find("RuntimeVariableName");
    const auto types = connection.find("RuntimeVariableType");
    if (names != connection.end() && names->is_array()) {
        for (const auto& name : *names) {
            if (!name.is_string()) continue;
            const std::string n = name.get<std::string>();
            // A variable without a type entry is not skipped: it gets the type getMSSQLDataType()
            // returns for an empty label.
            const std::string label = types != connection.end() && types->is_object() ? text(*types, n.c_str()) : "";
            columns += bracketIdentifier(n) + " " + getMSSQLDataType(label) + ", ";
        }
    }
    // Each piece ends in ", ", so the last two characters are cut off. The time column is there
    // even without variables, so the text is never too short for this.
    return columns.substr(0, columns.size() - 2);
}

// Returns the rows of a group that differ from the record, in their order and in the same flat
// form, so the result can go straight to AddRow(). The record itself is not touched; that waits
// until the write has worked. A missing or non-numeric Deadband counts as 0.
RowList ZQ_7400::GetChangeData(const nlohmann::json& connection, const ChangeRecord& record, const RowList& rows,
                               std::size_t step) {
    auto it = connection.find("Deadband");
    const double deadband = it != connection.end() && it->is_number() ? it->get<double>() : 0.0;
    RowList changes;
    // A step below seven gives no rows, which also keeps a step of 0 from looping for ever. An
    // incomplete row at the end is ignored: with 15 strings and step 7, the rows at 0 and 7 are
    // read and the last string is not.
    for (std::size_t offset = 0; step >= kStep && offset + kStep <= rows.size(); offset += step) {
        const std::string& name = rows[offset + 2];
        const std::string& type = rows[offset + 4];
        const std::string& value = rows[offset + 5];
        const std::string& status = rows[offset + 6];
        // A variable not yet in the record compares against empty texts, so any non-empty status
        // already makes it a change.
        std::string recordedValue, recordedStatus;
        if (auto r = record.find(name); r != record.end()) {
            if (auto v = r->second.find("Value"); v != r->second.end()) recordedValue = v->second;
            if (auto s = r->second.find("Status"); s != r->second.end()) recordedStatus = s->second;
        }
        bool changed;
        // A new status counts whatever the value did. With the status unchanged, a Bool is
        // compared as text and only the other types go through the deadband.
        if (status != recordedStatus)
            changed = true;
        else if (type == "Bool")
            changed = value != recordedValue;
        else
            changed = exporter_frame::MovedBeyondDeadband(leadingNumber(recordedValue), leadingNumber(value), deadband);
        if (changed) changes.insert(changes.end(), rows.begin() + static_cast<std::ptrdiff_t>(offset),
                                    rows.begin() + static_cast<std::ptrdiff_t>(offset + kStep));
    }
    return changes;
}

// Overwrites the recorded value and status of each variable in the group, adding new names on the
// way. When a name occurs twice, the last row stays.
void ZQ_7400::ModifyRecordContainer(ChangeRecord& record, const RowList& rows, std::size_t step) {
    for (std::size_t offset = 0; step >= kStep && offset + kStep <= rows.size(); offset += step) {
        auto& entry = record[rows[offset + 2]];
        entry["Value"] = rows[offset + 5];
        entry["Status"] = rows[offset + 6];
    }
}

void ZQ_7400::Truck(const nlohmann::json& connection, RowGroupQueue& sending, std::mutex& sendingMutex,
                    DbConnDiag::Reporter reporter, const std::string& refusedFolder) {
    // Both cyclic modes share one writer, since they differ only in when Factory() samples. With
    // any other mode the thread ends here and nothing is written.
    const std::string mode = text(connection, "DatabaseMode");
    if (mode == "DataChange")
        Truck_DataChange(connection, sending, sendingMutex, reporter, refusedFolder);
    else if (mode == "Cycle" || mode == "Cycle-Time Alignment")
        Truck_Polling(connection, sending, sendingMutex, reporter, refusedFolder);
}

void ZQ_7400::Truck_Polling(const nlohmann::json& connection, RowGroupQueue& sending, std::mutex& sendingMutex,
                            DbConnDiag::Reporter reporter, const std::string& refusedFolder) {
    const WriterSettings s(connection);
    // Declared outside the connect loop, so the count of refusals outlives a reconnect.
    exporter_frame::RefusedBatch refused(kLogPrefix);
    for (;;) {
        auto client = connectAndEnsure(connection, s, reporter);
        for (;;) {
            std::size_t k = 0;
            RowList rows;
            if (!takeFront(sending, sendingMutex, k, rows)) continue;
            if (client->AddRow(s.table, rows, kStep, s.format, s.layout)) {
                reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kOk, "insert ok");
                // A successful write ends the count, so the next row group starts with all its
                // tries.
                refused.reset();
                std::lock_guard<std::mutex> lock(sendingMutex);
                DatabaseClient::ClearBeforeDeque(sending, k);
                continue;
            }
            reportInsertFailure(*client, reporter);
            if (!settleFailedWrite(*client, s, sending, sendingMutex, k, rows, refused, refusedFolder)) break;
        }
    }
}

void ZQ_7400::Truck_DataChange(const nlohmann::json& connection, RowGroupQueue& sending, std::mutex& sendingMutex,
                               DbConnDiag::Reporter reporter, const std::string& refusedFolder) {
    const WriterSettings s(connection);
    exporter_frame::RefusedBatch refused(kLogPrefix);
    // The record and `first` also outlive a reconnect; otherwise each new connection would write
    // all variables again, changed or not.
    ChangeRecord record;
    bool first = true;
    for (;;) {
        auto client = connectAndEnsure(connection, s, reporter);
        for (;;) {
            std::size_t k = 0;
            RowList group;
            if (!takeFront(sending, sendingMutex, k, group)) continue;
            // The first group is written whole, as there is nothing to compare it with yet.
            RowList rows = first ? group : GetChangeData(connection, record, group, kStep);
            if (rows.empty()) {  // nothing changed: dropped without a report
                std::lock_guard<std::mutex> lock(sendingMutex);
                DatabaseClient::ClearBeforeDeque(sending, k);
                continue;
            }
            if (client->AddRow(s.table, rows, kStep, s.format, s.layout)) {
                reporter.Report(DbConnDiag::kSchemaOrInsert, DbConnDiag::kOk, "insert ok");
                // The record is updated only after the insert, and from the whole group, not just
                // the rows written. Done earlier, a failed write would make the retry find nothing
                // changed, and the change would be lost.
                ModifyRecordContainer(record, group, kStep);
                // `first` stays true through failures and groups set aside, so the first
                // successful write is always a full one.
                first = false;
                refused.reset();
                std::lock_guard<std::mutex> lock(sendingMutex);
                DatabaseClient::ClearBeforeDeque(sending, k);
                continue;
            }
            reportInsertFailure(*client, reporter);
            // The full group goes back, not only its changed rows, so the retry compares again and
            // a later success can record each variable in it.
            if (!settleFailedWrite(*client, s, sending, sendingMutex, k, first ? rows : group, refused, refusedFolder))
                break;
        }
    }
}

// Moves row groups for one connection for the life of the process. SaveData must be the JSON value
// true; a missing or non-boolean entry switches saving off.
void ZQ_7400::MovingWorker(const std::string& key, const nlohmann::json& connection, RowGroupQueue& sending,
                           RowGroupQueue& incoming, std::mutex& sendingMutex, std::mutex& incomingMutex) {
    auto it = connection.find("SaveData");
    const bool saveData = it != connection.end() && it->is_boolean() && it->get<bool>();
    // The store is created once and kept across the rounds, because it holds the read position and
    // the row groups not yet confirmed as handled.
    SpillReadBack store(platform::hostPath("/mnt/SD/mssql"), key);
    sleepMs(100);
    for (;;) {
        ContinueTransmission::Round(saveData, store, {sending, incoming, sendingMutex, incomingMutex});
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void ZQ_7400::Factory(const std::string& key, const nlohmann::json& connection, RowGroupQueue& incoming,
                      std::mutex& incomingMutex,
                      legacy::RuntimeDBus& reader) {
    std::vector<std::string> names;
    if (auto it = connection.find("RuntimeVariableName"); it != connection.end() && it->is_array())
        for (const auto& n : *it)
            if (n.is_string()) names.push_back(n.get<std::string>());
    const unsigned interval = intervalSeconds(connection);
    bool started = false;
    // The variables are read before the lock is taken, so a slow read does not hold up the mover.
    // An empty result is not queued and leaves `started` as it was.
    auto sample = [&] {
        RowList rows;
        reader.GetRuntimeData(Time::GetCurrentlyTime(), names, rows);
        if (rows.empty()) return;
        std::lock_guard<std::mutex> lock(incomingMutex);
        incoming.push_back(std::move(rows));
        while (incoming.size() > kIncomingCap) incoming.pop_front();
        started = true;
    };
    // The waits never wake before their time, so a sample is stamped with
    // the second it was due at; a step of the wall clock moves the schedule
    // along instead of stretching the wait. The exporter runs for the life
    // of the process.
    const std::atomic<bool> running{true};
    CycleWait cycleWait;
    const bool aligned = text(connection, "DatabaseMode") == "Cycle-Time Alignment";
    const cron::cronexpr expression =
        cron::make_cron(aligned ? AlignedCronCommand(interval, kLogPrefix, key) : getCronCommand(interval));
    const CycleWait::Realign realign = exporter_frame::cycleRealign(aligned, expression);
    auto due = std::chrono::system_clock::now();
    for (;;) {
        sample();
        if (!started) {
            sleepMs(100);
            // Until the first data arrives the sampling is retried every 100 ms, and the schedule
            // begins at the first sample that worked instead of at thread start.
            due = std::chrono::system_clock::now();
            continue;
        }
        // Without alignment the next time is counted from the last due time, not from now, so the
        // time spent sampling does not add up: with an interval of 10 s, a sample due at 12:00:00
        // that takes 2 s is followed by one due at 12:00:10.
        due = aligned ? realign() : due + std::chrono::seconds(interval);
        cycleWait.wait(due, realign, running);
    }
}

nlohmann::json ZQ_7400::GetAllNeedMonitorData() {
    return legacy::DatabaseJson(legacy::LegacyExporter::MsSql).GetAllNeedMonitorData();
}

std::vector<std::string> ZQ_7400::GetRemoteDatabaseConnectionNumber(const nlohmann::json& document) {
    return JSON::GetJsonKey(document);
}

void ZQ_7400::Run() {
    // The reader and the document live in this frame and the threads hold references to them, so
    // Run() must not return while a thread is running.
    legacy::RuntimeDBus reader;
    const nlohmann::json document = GetAllNeedMonitorData();
    std::vector<std::string> keys;
    for (const auto& key : GetRemoteDatabaseConnectionNumber(document))
        if (document.contains(key) && document[key].is_object()) keys.push_back(key);
    // With nothing configured the thread idles here for good instead of returning to its caller.
    if (keys.empty())
        for (;;) sleepMs(500);

    std::string sdMessage;
    const bool sdMounted = SdMount::MountSd("/mnt/SD", &sdMessage);
    std::vector<int> numbers;
    std::vector<DbConnDiag::ConnectionId> ids;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const nlohmann::json& c = document[keys[i]];
        // The position in the list is the default id, replaced by the number at the start of the
        // key if there is one: the keys "5" and "abc" get the ids 5 and 1. `numbers` keeps the ids
        // in the order of `keys`, for looking up the reporters below.
        int id = static_cast<int>(i);
        leadingInt(keys[i], id);
        int port = 0;
        leadingInt(text(c, "Port", "0"), port);
        numbers.push_back(id);
        ids.emplace_back(id, text(c, "ServerName"), port, text(c, "DatabaseName"));
    }
    DbConnDiag diagnostics("mssql", ids, sdMounted, sdMessage, true);

    struct Queues {
        RowGroupQueue incoming, sending;
        std::mutex incomingMutex, sendingMutex;
    };
    // A mutex cannot be moved and the threads keep references to the queues, so each set is
    // allocated on its own and its address stays fixed while the vector grows.
    std::vector<std::unique_ptr<Queues>> queues;
    for (std::size_t i = 0; i < keys.size(); ++i) queues.push_back(std::make_unique<Queues>());

    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const nlohmann::json& c = document[keys[i]];
        Queues& q = *queues[i];
        const DbConnDiag::Reporter reporter = diagnostics.For(numbers[i]);
        // Refused row groups go beside the connection's spill files, on a
        // card only (the key names a file there and nothing else).
        const auto saveData = c.find("SaveData");
        // The key becomes part of a path below, so one that contains a slash or names a directory
        // gets no folder for refused row groups.
        const bool plainKey = keys[i].find('/') == std::string::npos && keys[i] != "." && keys[i] != "..";
        const std::string refusedFolder =
            sdMounted && plainKey && saveData != c.end() && saveData->is_boolean() && saveData->get<bool>()
                ? platform::hostPath("/mnt/SD/mssql/" + keys[i] + ".refused")
                : std::string();
        // The three threads share only this connection's queues and settings; the settings are
        // passed by reference into `document`, while the key, reporter and folder are copied.
        threads.emplace_back(&ZQ_7400::Truck, std::cref(c), std::ref(q.sending), std::ref(q.sendingMutex), reporter,
                             refusedFolder);
        threads.emplace_back(&ZQ_7400::MovingWorker, keys[i], std::cref(c), std::ref(q.sending), std::ref(q.incoming),
                             std::ref(q.sendingMutex), std::ref(q.incomingMutex));
        threads.emplace_back(&ZQ_7400::Factory, keys[i], std::cref(c), std::ref(q.incoming), std::ref(q.incomingMutex),
                             std::ref(reader));
    }
    // The sampling and moving loops have no exit, so this blocks for the life of the process and
    // keeps the locals above alive for the threads.
    for (auto& t : threads) t.join();
}

}  // namespace mssql
