// The exporter end to end: runtime variables served by the runtime's D-Bus
// variable service (in this process, on a private session bus), read
// through libZQ_API_CPP by the producers, written by the senders into a
// real PostgreSQL server.
#include "PgTestSupport.h"
#include "postgresql/PostgreSQLClient.h"
#include "postgresql/PostgreSQLPluginMain.h"

#include "ZQ_IPC_Service.h"
#include "common/HybridQueue.h"
#include "tagstore/TagStore.h"
#include "testsupport/SmallCard.h"
#include "testsupport/SteppedClock.h"
#include "testsupport/VariableServiceHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

using namespace gandry;
using pgtest::query;
using pgtest::Rows;

namespace {

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new testsupport::VariableServiceEnvironment(
        {{pgtest::kLevel, 11, 2, "2.5"}, {pgtest::kRun, 1, 2, "1"}, {pgtest::kLabel, 12, 2, "tank"}}));

// GATEWAY_ROOT for the life of the object: /mnt/SD and /app/... below a temp folder.
class GatewayRoot {
public:
    GatewayRoot()
    {
        std::filesystem::create_directories(dir.file("mnt/SD"));
        ::setenv("GATEWAY_ROOT", dir.path().c_str(), 1);
    }
    ~GatewayRoot() { ::unsetenv("GATEWAY_ROOT"); }
    testsupport::TempDir dir;
};

std::string connectionJson(const testsupport::PostgresServer& server, const std::string& settings)
{
    return R"({"Enable": true, "Host": "127.0.0.1", "Port": )" + std::to_string(server.port()) +
           R"(, "Username": "postgres", "Password": ")" + server.password() + R"(", )" + settings + "}";
}

std::string timestamp(std::chrono::system_clock::time_point when)
{
    Connection connection;
    return FormatTimestamp(connection, std::chrono::system_clock::to_time_t(when)).at(0);
}

std::time_t parseTimestamp(const std::string& text)
{
    std::tm local{};
    strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
    local.tm_isdst = -1;
    return std::mktime(&local);
}

bool hasStoredSegment(const std::string& folder)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.path().extension() == ".seg")
            return true;
    return false;
}

// Connection 1 saving its data (SaveData on) into `table` of database
// "plant", a sample a second (horizontal unless `settings` say otherwise):
// its configuration root, the store directory, diagnostics and the started
// client (stopped first when the object goes). With a `cardSize` the SD
// card is a tmpfs of that size.
class SavingClient {
public:
    SavingClient(const testsupport::PostgresServer& server, const std::string& table, const std::string& settings = "",
                 const std::string& cardSize = "")
        : card(cardSize.empty() ? std::string() : root.dir.file("mnt/SD"), cardSize.empty() ? "0" : cardSize),
          config(savingConfig(server, table, settings)), diagnostics("postgresql", {}, true, "", false)
    {
        started = client.Initialize(config.GetConnections().at(0), config, true, diagnostics.For(1));
    }

    GatewayRoot root;
    testsupport::SmallCard card;
    exporter::PostgreSQLConfig config;
    DbConnDiag diagnostics;
    PostgreSQLClient client;
    bool started = false;

private:
    exporter::PostgreSQLConfig savingConfig(const testsupport::PostgresServer& server, const std::string& table,
                                            const std::string& settings) const
    {
        pgtest::writeConfigRoot(root.dir, "config",
                                "{\"1\": " + connectionJson(server, R"("Database": "plant", "Table": ")" + table + R"(",
                                    "IntervalSeconds": 1, "DatabaseMode": "Cycle", "SaveData": true)" + settings) + "}",
                                pgtest::mappingFor(1));
        QueuePathResolver::ensureDir(PostgreSQLClient::kStoreDirectory);
        return pgtest::loadConfig(root.dir.file("config"));
    }
};

}  // namespace

// SaveData on: while the server is down the rows go to the SD-card store;
// once it is back they are written, oldest first, and none is lost.
TEST(PostgreSQLExporter, BuffersOnTheStoreWhileTheServerIsDown)
{
    testsupport::PostgresServer server;
    SavingClient saving(server, "buffered");
    ASSERT_TRUE(saving.started);
    ASSERT_EQ(saving.config.GetPointsByConnection().at(1).size(), 3u);
    const std::string count = "SELECT count(*) FROM buffered";
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const auto rows = pgtest::tryQuery(server, "plant", count);
            return !rows.empty() && std::stoi(rows[0][0]) >= 2;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(query(server, "plant", "SELECT level, \"MRTU_No.1_Tank_DI.Run\", \"MRTU_No.1_Tank_X.Label\" FROM buffered LIMIT 1"),
              (Rows{{"2.5", "t", "tank"}}));

    const auto stopped = std::chrono::system_clock::now();
    server.stop();
    const std::string store = saving.root.dir.file("mnt/SD/postgresql");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return hasStoredSegment(store) && std::chrono::system_clock::now() > stopped + std::chrono::seconds(4); },
        std::chrono::seconds(60)));
    const auto restarted = std::chrono::system_clock::now();
    server.start();

    const std::string afterRestart = timestamp(restarted + std::chrono::seconds(1));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return !pgtest::tryQuery(server, "plant", "SELECT 1 FROM buffered WHERE \"DateTime\" >= '" + afterRestart + "'")
                        .empty();
        },
        std::chrono::seconds(90)));
    saving.client.Stop();

    const Rows times = query(server, "plant", "SELECT \"DateTime\" FROM buffered ORDER BY \"DateTime\"");
    size_t duringOutage = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        const std::time_t t = parseTimestamp(times[i][0]);
        if (t > std::chrono::system_clock::to_time_t(stopped) && t < std::chrono::system_clock::to_time_t(restarted))
            ++duringOutage;
        // One sample a second; a gap would be a lost row (with slack for a
        // slow sample on a loaded machine).
        if (i > 0) {
            EXPECT_LE(t - parseTimestamp(times[i - 1][0]), 4) << times[i - 1][0] << " -> " << times[i][0];
        }
    }
    EXPECT_GE(duringOutage, 3u);
    DbConnDiag::Entry entry;
    ASSERT_TRUE(saving.diagnostics.last(1, 5, entry));
    EXPECT_EQ(entry.message, "insert ok");
}

// The SD card pulled while rows are buffered on it: the broken store is
// told once, the sender goes on in RAM and writes again once the server is
// back.
TEST(PostgreSQLExporter, GoesOnInRamWhenTheStoreVanishesWhileBuffering)
{
    testsupport::PostgresServer server;
    SavingClient saving(server, "pulled");
    ASSERT_TRUE(saving.started);
    ASSERT_TRUE(testsupport::waitFor([&] { return !pgtest::tryQuery(server, "plant", "SELECT 1 FROM pulled").empty(); },
                                     std::chrono::seconds(60)));

    server.stop();
    const std::string store = saving.root.dir.file("mnt/SD/postgresql");
    ASSERT_TRUE(testsupport::waitFor([&] { return hasStoredSegment(store); }, std::chrono::seconds(60)));
    testing::internal::CaptureStderr();
    std::filesystem::remove_all(store);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto restarted = std::chrono::system_clock::now();
    server.start();

    const std::string afterRestart = timestamp(restarted + std::chrono::seconds(1));
    const bool written = testsupport::waitFor(
        [&] {
            return !pgtest::tryQuery(server, "plant", "SELECT 1 FROM pulled WHERE \"DateTime\" >= '" + afterRestart + "'")
                        .empty();
        },
        std::chrono::seconds(60));
    saving.client.Stop();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written) << "no row written after the server came back";
    const std::string message = "[Gandry] forceSwitchToStore failed (store broken), fallback to RAM-only.\n";
    const size_t first = said.find(message);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(message, first + 1), std::string::npos) << "told once: " << said;
}

// Rows of each name by second, for gap checks.
std::map<std::string, std::vector<std::time_t>> secondsByName(const testsupport::PostgresServer& server,
                                                              const std::string& table)
{
    std::map<std::string, std::vector<std::time_t>> seconds;
    for (const auto& row : query(server, "plant", "SELECT \"Name\", \"DateTime\" FROM " + table +
                                                     " ORDER BY \"Name\", \"DateTime\""))
        seconds[row[0]].push_back(parseTimestamp(row[1]));
    return seconds;
}

// A card that fills during an outage: the rows stored on it stay, later
// ones wait in RAM, and all of them reach the server once it is back (the
// full card used to count as a broken one: SaveData was cleared, every
// batch dropped while the server was down and the RAM cap cut into the
// stored segments).
TEST(PostgreSQLExporter, FullCardKeepsTheBacklogUntilTheServerIsBack)
{
    testsupport::PostgresServer server;
    testing::internal::CaptureStderr();
    SavingClient saving(server, "fullcard", R"(, "Layout": "Vertical")", "512k");
    if (!saving.card.mounted) {
        saving.client.Stop();
        testing::internal::GetCapturedStderr();
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    ASSERT_TRUE(saving.started);
    ASSERT_TRUE(testsupport::waitFor([&] { return pgtest::tryQuery(server, "plant", "SELECT 1 FROM fullcard").size() >= 3; },
                                     std::chrono::seconds(60)));
    saving.card.fillLeaving(4096);  // room for about 60 rows

    const auto stopped = std::chrono::system_clock::now();
    server.stop();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const auto restarted = std::chrono::system_clock::now();
    server.start();
    const std::string afterRestart = timestamp(restarted + std::chrono::seconds(2));
    const bool written = testsupport::waitFor(
        [&] {
            return !pgtest::tryQuery(server, "plant", "SELECT 1 FROM fullcard WHERE \"DateTime\" >= '" + afterRestart + "'")
                        .empty();
        },
        std::chrono::seconds(60));
    saving.client.Stop();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written);
    EXPECT_NE(said.find("[Gandry] SD card store full"), std::string::npos) << "the card never filled: " << said;
    EXPECT_EQ(said.find("fallback to RAM-only"), std::string::npos) << said;

    const auto seconds = secondsByName(server, "fullcard");
    ASSERT_EQ(seconds.size(), 3u);
    for (const auto& [name, times] : seconds) {
        size_t duringOutage = 0;
        for (size_t i = 0; i < times.size(); ++i) {
            if (times[i] > std::chrono::system_clock::to_time_t(stopped) &&
                times[i] < std::chrono::system_clock::to_time_t(restarted))
                ++duringOutage;
            if (i > 0) {
                EXPECT_LE(times[i] - times[i - 1], 3) << name << ": rows lost after " << times[i - 1];
            }
        }
        EXPECT_GE(duringOutage, 25u) << name;
    }
}

// The records of a set-aside file: "# <reason>" first, then the queue's
// "<length>\n<text>\n" framing.
std::vector<std::string> setAsideRecords(const std::string& path, std::string& reason)
{
    const std::string content = testsupport::readFile(path);
    const size_t firstLine = content.find('\n');
    reason = content.substr(0, firstLine);
    std::vector<std::string> records;
    for (size_t at = firstLine + 1; at < content.size();) {
        const size_t newline = content.find('\n', at);
        const size_t length = std::stoul(content.substr(at, newline - at));
        records.push_back(content.substr(newline + 1, length));
        at = newline + 1 + length + 1;
    }
    return records;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.path().extension() == ".rows")
            files.push_back(entry.path());
    return files;
}

// A stored row the server can never take (a flipped byte: a syntax error)
// is tried three times, then its batch is set aside whole in a file beside
// the queue and reported once, and the rows behind it flow again. Rows
// queued behind it during the tries are not swept into the set-aside batch.
TEST(PostgreSQLExporter, BatchRefusedForItsContentIsSetAsideAndTheRestFlows)
{
    testsupport::PostgresServer server;
    testing::internal::CaptureStderr();
    SavingClient saving(server, "poison", R"(, "Layout": "Vertical")");
    ASSERT_TRUE(saving.started);
    const std::string count = "SELECT count(*) FROM poison";
    ASSERT_TRUE(testsupport::waitFor([&] { return !pgtest::tryQuery(server, "plant", count).empty(); },
                                     std::chrono::seconds(60)));
    const std::string poison = "('2000-01-01 00:00:00', 'x', '1', 'GOOD'";  // its closing bracket lost
    ASSERT_TRUE(saving.client.EnqueueSQL(poison));
    const auto queued = std::chrono::system_clock::now();

    const std::string after = "SELECT 1 FROM poison WHERE \"DateTime\" >= '" + timestamp(queued + std::chrono::seconds(2)) + "'";
    ASSERT_TRUE(testsupport::waitFor([&] { return !pgtest::tryQuery(server, "plant", after).empty(); },
                                     std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    saving.client.Stop();
    const std::string said = testing::internal::GetCapturedStderr();

    const auto files = filesIn(saving.root.dir.file("mnt/SD/postgresql"));
    ASSERT_EQ(files.size(), 1u) << said;
    EXPECT_EQ(std::filesystem::path(files[0]).parent_path().filename().string(),
              BuildPostgreSQLQueueStorageKey(saving.config.GetConnections().at(0)) + ".refused");
    std::string reason;
    const auto records = setAsideRecords(files[0], reason);
    EXPECT_EQ(reason.rfind("# SQLSTATE 42601: ", 0), 0u) << reason;
    ASSERT_FALSE(records.empty());
    EXPECT_LE(records.size(), 6u) << "rows queued behind the refused batch were swept into it";
    EXPECT_NE(std::find(records.begin(), records.end(), poison), records.end());
    const std::string line = "records refused 3 times, set aside in " + files[0];
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find("refused 3 times", said.find(line) + line.size()), std::string::npos) << "reported once: " << said;

    // Every second is in the table or in the set-aside file.
    auto seconds = secondsByName(server, "poison");
    for (const std::string& record : records) {
        if (record == poison)
            continue;
        const auto row = pgtest::query(server, "plant", "SELECT (" + record.substr(1, record.size() - 2) + ")::text");
        ASSERT_EQ(row.size(), 1u);
        const std::string fields = row[0][0];  // ("2026-..","name",value,GOOD)
        const size_t comma = fields.find(',');
        const std::string name = fields.substr(comma + 1, fields.find(',', comma + 1) - comma - 1);
        auto& times = seconds[name];
        times.push_back(parseTimestamp(fields.substr(2, 19)));
        std::sort(times.begin(), times.end());
    }
    ASSERT_EQ(seconds.size(), 3u);
    for (const auto& [name, times] : seconds)
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_LE(times[i] - times[i - 1], 3) << name << ": rows lost after " << times[i - 1];
}

// A backlog goes out batch after batch: the pause between batches is only
// taken once less than a batch waits (it used to cap a connection at ten
// batches, about 1,000 rows, a second, so 20,000 rows took 20 s at least).
TEST(PostgreSQLExporter, BacklogIsSentBatchAfterBatch)
{
    testsupport::PostgresServer server;
    SavingClient saving(server, "backlog");
    ASSERT_TRUE(saving.started);
    const std::string count = "SELECT count(*) FROM backlog WHERE \"DateTime\" < '2001-01-01'";
    ASSERT_TRUE(testsupport::waitFor([&] { return !pgtest::tryQuery(server, "plant", count).empty(); },
                                     std::chrono::seconds(60)));

    constexpr int kRows = 20000;
    const std::time_t past = 946728000;  // 2000-01-01, clear of the sampled rows
    for (int i = 0; i < kRows; ++i)
        ASSERT_TRUE(saving.client.EnqueueSQL(BuildRow(FormatTimestamp(saving.config.GetConnections().at(0), past + i), {"1", "1", "x"})));
    const auto queued = std::chrono::steady_clock::now();
    const bool sent = testsupport::waitFor([&] { return query(server, "plant", count)[0][0] == std::to_string(kRows); },
                                           std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - queued;
    saving.client.Stop();
    ASSERT_TRUE(sent);
    EXPECT_LT(took, std::chrono::seconds(10)) << "200 batches took "
                                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                              << " ms";
}

// The plug-in file in the plug-in host stand-in: a vertical table in mode
// "DataChange" gets one row per variable, then only rows of changed
// variables; a disabled connection starts nothing.
TEST(PostgreSQLExporter, PluginWritesChangedVariablesThroughTheHost)
{
    testsupport::PostgresServer server;
    GatewayRoot root;
    pgtest::writeConfigRoot(root.dir, "app/Web/public/File",
                            "{\"1\": " + connectionJson(server, R"("Database": "plant", "Table": "samples", "Layout": "Vertical",
                                "IntervalSeconds": 1, "DatabaseMode": "DataChange")") +
                                R"(, "2": {"Enable": false, "Database": "other", "Table": "never"}})",
                            pgtest::mappingFor(1));

    testsupport::ProcessOptions options;
    options.env["GATEWAY_ROOT"] = root.dir.path();
    options.stderrFile = root.dir.file("host.err");
    testsupport::Process host({PLUGINHOST_PATH, GANDRY_PLUGIN_PATH}, options);

    const std::string byName = "SELECT \"Name\", \"Value\", \"Status\" FROM samples ORDER BY \"DateTime\", \"Name\"";
    ASSERT_TRUE(testsupport::waitFor([&] { return pgtest::tryQuery(server, "plant", byName).size() >= 3; },
                                     std::chrono::seconds(60)))
        << testsupport::readFile(root.dir.file("host.err"));
    EXPECT_EQ(query(server, "plant", byName),
              (Rows{{pgtest::kRun, "1", "GOOD"}, {pgtest::kLabel, "tank", "GOOD"}, {"level", "2.5", "GOOD"}}));

    ASSERT_EQ(writeVariableText(pgtest::kLevel, "3.5"), 1);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !pgtest::tryQuery(server, "plant", "SELECT 1 FROM samples WHERE \"Value\" = '3.5'").empty(); },
        std::chrono::seconds(60)));
    EXPECT_EQ(query(server, "plant", "SELECT \"Name\", count(*) FROM samples GROUP BY \"Name\" ORDER BY \"Name\""),
              (Rows{{pgtest::kRun, "1"}, {pgtest::kLabel, "1"}, {"level", "2"}}));
    EXPECT_TRUE(query(server, "postgres", "SELECT 1 FROM pg_database WHERE datname = 'other'").empty());

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(std::chrono::seconds(60)), 0) << testsupport::readFile(root.dir.file("host.err"));
}

// A frozen server (every process stopped, its connections open) while a
// statement is in flight, and while the client connects: the host's stop
// still completes well within its 5 s (libpq used to wait on the frozen
// server for ever, so StopThread never returned).
TEST(PostgreSQLExporter, HostStopsPromptlyWhileTheServerIsFrozen)
{
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "frozen while writing" : "frozen before connecting");
        testsupport::PostgresServer server;
        GatewayRoot root;
        pgtest::writeConfigRoot(root.dir, "app/Web/public/File",
                                "{\"1\": " + connectionJson(server, R"("Database": "plant", "Table": "frozen",
                                    "IntervalSeconds": 1, "DatabaseMode": "Cycle", "SaveData": true)") + "}",
                                pgtest::mappingFor(1));
        if (!connected)
            server.freeze();
        testsupport::ProcessOptions options;
        options.env["GATEWAY_ROOT"] = root.dir.path();
        options.stderrFile = root.dir.file("host.err");
        testsupport::Process host({PLUGINHOST_PATH, GANDRY_PLUGIN_PATH}, options);
        if (connected) {
            ASSERT_TRUE(testsupport::waitFor([&] { return !pgtest::tryQuery(server, "plant", "SELECT 1 FROM frozen").empty(); },
                                             std::chrono::seconds(60)));
            server.freeze();
        }
        std::this_thread::sleep_for(std::chrono::seconds(6));  // past the start-up pause, into a statement

        const auto stopping = std::chrono::steady_clock::now();
        host.signal(SIGTERM);
        const int status = host.wait(std::chrono::seconds(30));
        const auto took = std::chrono::steady_clock::now() - stopping;
        server.thaw();
        const std::string said = testsupport::readFile(root.dir.file("host.err"));
        EXPECT_EQ(status, 0) << said;
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(said.find("plug-in threads still running"), std::string::npos) << said;
        // What the stop gave up is no failure of the server.
        EXPECT_EQ(said.find("failed"), std::string::npos) << said;
    }
}

// A runtime that stops answering (its variable service frozen) while a
// producer's read is in flight: the host ends within a second with status
// 0 (the read used to hold the stop for its 10 s limit, past the host's
// grace), and the rows written are the samples read before, none made up
// from the read cut short.
TEST(PostgreSQLExporter, HostStopsWhileTheRuntimeIsFrozen)
{
    testsupport::PostgresServer server;
    GatewayRoot root;
    pgtest::writeConfigRoot(root.dir, "app/Web/public/File",
                            "{\"1\": " + connectionJson(server, R"("Database": "plant", "Table": "stalled",
                                "Layout": "Vertical", "IntervalSeconds": 1, "DatabaseMode": "Cycle")") + "}",
                            pgtest::mappingFor(1));
    testsupport::VariableServiceProcess runtime({std::string(pgtest::kLevel) + ":11:2:2.5",
                                                 std::string(pgtest::kRun) + ":1:2:1",
                                                 std::string(pgtest::kLabel) + ":12:2:tank"});
    testsupport::ProcessOptions options;
    options.env["GATEWAY_ROOT"] = root.dir.path();
    options.stderrFile = root.dir.file("host.err");
    testsupport::Process host({PLUGINHOST_PATH, GANDRY_PLUGIN_PATH}, options);
    const std::string stamps = "SELECT DISTINCT \"DateTime\" FROM stalled";
    ASSERT_TRUE(testsupport::waitFor([&] { return pgtest::tryQuery(server, "plant", stamps).size() >= 2; },
                                     std::chrono::seconds(60)))
        << testsupport::readFile(root.dir.file("host.err"));

    const std::time_t frozenAt = std::time(nullptr);
    const testsupport::StopResult stopped = runtime.terminateWhileFrozen(host);
    std::cout << "the host stopped in " << stopped.milliseconds << " ms\n";
    EXPECT_EQ(stopped.status, 0) << testsupport::readFile(root.dir.file("host.err"));
    EXPECT_LT(stopped.milliseconds, 1000);

    EXPECT_EQ(query(server, "plant", "SELECT DISTINCT \"Name\", \"Value\", \"Status\" FROM stalled ORDER BY 1"),
              (Rows{{pgtest::kRun, "1", "GOOD"}, {pgtest::kLabel, "tank", "GOOD"}, {"level", "2.5", "GOOD"}}));
    std::set<std::time_t> seconds;
    for (const auto& row : query(server, "plant", stamps))
        seconds.insert(parseTimestamp(row.at(0)));
    ASSERT_FALSE(seconds.empty());
    EXPECT_GE(*seconds.rbegin(), frozenAt - 3);
    for (auto it = std::next(seconds.begin()); it != seconds.end(); ++it) {
        EXPECT_LE(*it - *std::prev(it), 3) << "samples lost after " << *std::prev(it);
    }
}

// The wall clock of the plug-in host (libfaketime, read from a file the
// test rewrites) stepped back ten minutes, then ahead an hour, while rows
// flow: sampling goes on at its pace, stamped with the stepped clock, and
// aligned samples stay on their seconds. (The producer used to wait out a
// backward step: ten minutes without a sample.)
TEST(PostgreSQLExporter, ClockStepsDoNotStopSampling)
{
    const struct {
        const char* settings;
        int alignTo;  // seconds the stamps are multiples of; 1 when not aligned
    } cases[] = {
        {R"("IntervalSeconds": 1, "DatabaseMode": "Cycle")", 1},
        {R"("IntervalSeconds": 5, "DatabaseMode": "Cycle-Time Alignment")", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        testsupport::PostgresServer server;
        GatewayRoot root;
        pgtest::writeConfigRoot(root.dir, "app/Web/public/File",
                                "{\"1\": " + connectionJson(server, R"("Database": "plant", "Table": "stepped", )" +
                                                                        std::string(c.settings)) + "}",
                                pgtest::mappingFor(1));
        testsupport::SteppedClock clock;
        testsupport::ProcessOptions options;
        clock.add(options);
        options.env["GATEWAY_ROOT"] = root.dir.path();
        options.stderrFile = root.dir.file("host.err");
        testsupport::Process host({PLUGINHOST_PATH, GANDRY_PLUGIN_PATH}, options);

        const std::string stamps = "SELECT \"DateTime\" FROM stepped ORDER BY \"DateTime\"";
        ASSERT_TRUE(testsupport::waitFor([&] { return pgtest::tryQuery(server, "plant", stamps).size() >= 2; },
                                         std::chrono::seconds(60)))
            << testsupport::readFile(root.dir.file("host.err"));
        const std::time_t first = parseTimestamp(query(server, "plant", stamps).front()[0]);

        // Rows stamped in the stepped-back time arrive within a few
        // intervals, then rows stamped an hour ahead.
        auto countWhere = [&](const std::string& condition) {
            return query(server, "plant", "SELECT count(*) FROM stepped WHERE " + condition)[0][0];
        };
        const std::string back = "\"DateTime\" < '" + timestamp(std::chrono::system_clock::from_time_t(first - 500)) + "'";
        clock.step(-600);
        EXPECT_TRUE(testsupport::waitFor([&] { return std::stoi(countWhere(back)) >= 2; }, std::chrono::seconds(20)))
            << "no sample after the clock went back";
        const std::string ahead = "\"DateTime\" > '" + timestamp(std::chrono::system_clock::from_time_t(first + 3000)) + "'";
        clock.step(3600);
        EXPECT_TRUE(testsupport::waitFor([&] { return std::stoi(countWhere(ahead)) >= 2; }, std::chrono::seconds(20)))
            << "no sample after the clock went ahead";
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait(std::chrono::seconds(30)), 0) << testsupport::readFile(root.dir.file("host.err"));

        for (const auto& row : query(server, "plant", stamps))
            if (parseTimestamp(row[0]) != first)  // the first sample is taken at start
                EXPECT_EQ(parseTimestamp(row[0]) % c.alignTo, 0) << row[0];
    }
}

TEST(PostgreSQLExporter, PluginWithoutConnectionsStaysIdle)
{
    GatewayRoot root;
    root.dir.write("app/Web/public/File/IoT_Platform/PostgreSQLConnection.json", "{ not json");
    PostgreSQLPluginMain plugin;
    testing::internal::CaptureStderr();
    std::thread run = plugin.RunThread();
    run.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Gandry] No connections loaded; nothing to start\n");
    EXPECT_EQ(plugin.clientCount(), 0u);
    std::thread stopped = plugin.StopThread();
    EXPECT_FALSE(stopped.joinable());
    EXPECT_FALSE(std::filesystem::exists(root.dir.file("mnt/SD/postgresql"))) << "no store is prepared";
}

// A table the server refuses for good (here a name with a NUL character,
// which ends the statement early) is reported at once and tried again only
// rarely; stopping does not wait for the next attempt.
TEST(PostgreSQLExporter, PermanentSchemaErrorIsReportedAtOnceAndRetriedSlowly)
{
    testsupport::PostgresServer server;
    GatewayRoot root;
    pgtest::writeConfigRoot(root.dir, "config",
                            "{\"1\": " + connectionJson(server, R"("Database": "plant", "Table": "bad\u0000name",
                                "IntervalSeconds": 1, "DatabaseMode": "Cycle")") + "}",
                            pgtest::mappingFor(1));
    const auto config = pgtest::loadConfig(root.dir.file("config"));
    DbConnDiag diagnostics("postgresql", {}, false, "", false);
    PostgreSQLClient client;
    ASSERT_TRUE(client.Initialize(config.GetConnections().at(0), config, false, diagnostics.For(1)));

    DbConnDiag::Entry entry;
    ASSERT_TRUE(testsupport::waitFor([&] { return diagnostics.last(1, 5, entry); }, std::chrono::seconds(10)));
    EXPECT_EQ(entry.status, DbConnDiag::kFailed);
    EXPECT_EQ(entry.meta.at("phase"), "ensure-schema");
    EXPECT_EQ(entry.meta.at("sqlstate").substr(0, 2), "42");
    std::this_thread::sleep_for(std::chrono::seconds(8));
    ASSERT_TRUE(diagnostics.last(1, 5, entry));
    EXPECT_EQ(entry.count, 1u);

    const auto stopping = std::chrono::steady_clock::now();
    client.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
}

// A mapping file of 100,000 nested objects: refused with a message (the
// plug-in used to copy the document and overflow the stack).
TEST(PostgreSQLExporter, PluginRefusesAMappingFileNestedTooDeep)
{
    GatewayRoot root;
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "{\"a\": ";
    deep += "1" + std::string(100000, '}');
    pgtest::writeConfigRoot(root.dir, "app/Web/public/File", "{ not json", deep);
    PostgreSQLPluginMain plugin;
    testing::internal::CaptureStderr();
    std::thread run = plugin.RunThread();
    run.join();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("RtuGandryVariable.json: nested deeper than 64 levels; file refused\n"), std::string::npos) << said;
    EXPECT_EQ(plugin.clientCount(), 0u);
}
