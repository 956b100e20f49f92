// The MySQL exporter end to end: runtime variables served by the runtime's
// D-Bus variable service (in this process, on a private session bus), read
// by the producers, written by the consumers into a real MariaDB server.
#include "ferrun/MySQL_Client.h"
#include "ferrun/PluginMain.h"
#include "ferrun/ZQ_7400.h"

#include "ZQ_API_CPP.h"
#include "ZQ_IPC_Service.h"
#include "common/HybridQueue.h"
#include "tagstore/TagStore.h"
#include "testsupport/MariaDbServer.h"
#include "testsupport/SilentListener.h"
#include "testsupport/SmallCard.h"
#include "testsupport/Support.h"
#include "testsupport/VariableServiceHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

using nlohmann::json;
using testsupport::MariaDbServer;

namespace {

const char* const kLevel = "MRTU_No.1_Tank_AI.Level";
const char* const kRun = "MRTU_No.1_Tank_DI.Run";
const char* const kLabel = "MRTU_No.1_Tank_X.Label";
const char* const kTemp = "MRTU_No.1_Tank_AI.Temp";

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new testsupport::VariableServiceEnvironment(
        {{kLevel, 11, 2, "2.5"}, {kRun, 1, 2, "1"}, {kLabel, 12, 2, "it's full"}, {kTemp, 11, 2, "20"}}));

// A gateway root (GATEWAY_ROOT) with /mnt/SD and RTU module 1 "Tank":
// Level and Run mapped to connection 1, Label and Temp (alias te`mp) to
// connection 2.
class GatewayRoot {
public:
    explicit GatewayRoot(const std::string& connections)
    {
        std::filesystem::create_directories(dir.file("mnt/SD"));
        const std::string root = "app/Web/public/File/";
        dir.write(root + "RTU_Module/Module.json", R"({"COM2": {"1": {"ModuleName": "Tank"}}})");
        dir.write(root + "RTU_Module/RtuVariable.json",
                  R"({"1": {"AI-Float-1": {"VariableName": "Level"}, "DI-Bool-1": {"VariableName": "Run"},
                            "X-String-1": {"VariableName": "Label"}, "AI-Float-2": {"VariableName": "Temp"}}})");
        dir.write(root + "RTU_Module/RtuFerrunConnectionVariable.json",
                  R"({"1": {"AI-Float-1": {"DatabaseRecord": true, "DatabaseIndex": "1"},
                            "DI-Bool-1": {"DatabaseRecord": true, "DatabaseIndex": 1},
                            "X-String-1": {"DatabaseRecord": true, "DatabaseIndex": "2"},
                            "AI-Float-2": {"DatabaseRecord": true, "DatabaseIndex": "2", "ColumnAlias": "te`mp"}}})");
        dir.write(root + "IoT_Platform/MysqlConnection.json", connections);
        ::unsetenv("MySQLClientFileRootDirectory");
        ::unsetenv("RemoteDatabaseFileRootDirectory");
        ::setenv("GATEWAY_ROOT", dir.path().c_str(), 1);
    }
    ~GatewayRoot() { ::unsetenv("GATEWAY_ROOT"); }
    testsupport::TempDir dir;
};

json connection(const MariaDbServer& server, const json& extra)
{
    json c = {{"Enable", true},          {"IP", server.host()},          {"Port", std::to_string(server.port())},
              {"Account", server.user()}, {"Password", server.password()}, {"DatabaseName", "plant"},
              {"IntervalSeconds", 1}};
    c.update(extra);
    return c;
}

// Query output lines; none when the query fails (e.g. no table yet).
std::vector<std::string> lines(const MariaDbServer& server, const std::string& sql)
{
    std::vector<std::string> out;
    try {
        std::istringstream text(server.query(sql));
        for (std::string line; std::getline(text, line);)
            out.push_back(line);
    } catch (const std::exception&) {
    }
    return out;
}

size_t count(const MariaDbServer& server, const std::string& table)
{
    const auto rows = lines(server, "SELECT count(*) FROM plant." + table);
    return rows.empty() ? 0 : std::stoul(rows[0]);
}

bool hasStoredSegment(const std::string& folder)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.path().extension() == ".seg")
            return true;
    return false;
}

std::time_t parseTimestamp(const std::string& text)
{
    std::tm local{};
    strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// The time stamps of the rows queued for `settings`' connection "1" in the
// SD-card store (a one-column time stamp first in every row).
std::set<std::time_t> storedTimestamps(const json& settings)
{
    auto queue = QueueFactory::MakeHybridQueue("/mnt/SD/mysql", ferrun::BuildMysqlQueueStorageKey(settings, "1"), true,
                                               1000, 1, "test");
    std::set<std::time_t> times;
    std::vector<Record> records;
    if (queue->peekBatch(records, HybridQueue::kRamLimit))
        for (const Record& record : records)
            times.insert(parseTimestamp(record.payload.substr(2, 19)));
    return times;
}

}  // namespace

// The plug-in file in the plug-in host stand-in: a vertical table gets one
// row per variable and sample, a horizontal one a row per sample with a
// column per variable (named by its alias); a key that is not a number
// starts nothing.
TEST(FerrunExporter, PluginWritesBothLayoutsThroughTheHost)
{
    MariaDbServer server;
    const json connections = {
        {"1", connection(server, {{"TableName", "vertical"}, {"Layout", "Vertical"}})},
        {"2", connection(server, {{"TableName", "wide"}, {"Layout", "Horizontal"},
                                  {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}})},
        {"A", connection(server, {{"TableName", "never"}})}};
    GatewayRoot root(connections.dump());

    testsupport::ProcessOptions options;
    options.env["GATEWAY_ROOT"] = root.dir.path();
    options.stderrFile = root.dir.file("host.err");
    testsupport::Process host({PLUGINHOST_PATH, FERRUN_PLUGIN_PATH}, options);

    ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "vertical") >= 4 && count(server, "wide") >= 2; },
                                     std::chrono::seconds(90)))
        << testsupport::readFile(root.dir.file("host.err"));
    EXPECT_EQ(lines(server, "SELECT Name, Value, Status FROM plant.vertical ORDER BY Date, Time, Name LIMIT 2"),
              (std::vector<std::string>{std::string(kLevel) + "\t2.5\tGOOD", std::string(kRun) + "\t1\tGOOD"}));
    const auto dates = lines(server, "SELECT Date, Time FROM plant.vertical LIMIT 1");
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_EQ(dates[0].size(), 19u) << dates[0];
    EXPECT_EQ(lines(server, "SELECT `" + std::string(kLabel) + "`, `te``mp` FROM plant.wide LIMIT 1"),
              std::vector<std::string>{"it's full\t20"});
    EXPECT_EQ(lines(server, "SHOW COLUMNS FROM plant.wide").size(), 3u);
    EXPECT_TRUE(lines(server, "SHOW TABLES FROM plant LIKE 'never'").empty());

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(std::chrono::seconds(60)), 0) << testsupport::readFile(root.dir.file("host.err"));
}

// On a server whose default character set is latin1: a Float variable
// holding NaN goes into its FLOAT column as NULL (not as 0), and a text with
// an emoji, the euro sign and CJK characters is stored as it is.
TEST(FerrunExporter, NonFiniteValuesAreNullAndTextsKeepEveryCharacter)
{
    testsupport::MariaDbOptions options;
    options.characterSet = "latin1";
    MariaDbServer server(options);
    GatewayRoot root(json{{"1", connection(server, {{"TableName", "wide"}, {"Layout", "Horizontal"},
                                                     {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}})},
                          {"2", connection(server, {{"TableName", "labels"}, {"Layout", "Vertical"}})}}
                         .dump());
    const std::string label = "\xF0\x9F\x98\x80 \xE2\x82\xAC \xE6\xB8\xA9\xE5\xBA\xA6";  // emoji, euro, CJK
    ASSERT_EQ(writeVariableText(kLevel, "nan"), 1);
    ASSERT_EQ(writeVariableText(kLabel, label), 1);
    ferrun::PluginMain plugin;
    std::thread run = plugin.RunThread();
    const std::string levelIsNull = "SELECT 1 FROM plant.wide WHERE `" + std::string(kLevel) + "` IS NULL LIMIT 1";
    const std::string labelRow =
        "SELECT HEX(Value) FROM plant.labels WHERE Name = '" + std::string(kLabel) + "' LIMIT 1";
    const bool written = testsupport::waitFor([&] { return !lines(server, levelIsNull).empty() && !lines(server, labelRow).empty(); },
                                              std::chrono::seconds(60));
    EXPECT_FALSE(plugin.StopThread().joinable());
    run.join();
    ASSERT_EQ(writeVariableText(kLevel, "2.5"), 1);
    ASSERT_EQ(writeVariableText(kLabel, "it's full"), 1);

    ASSERT_TRUE(written);
    EXPECT_EQ(lines(server, "SELECT count(*) FROM plant.wide WHERE `" + std::string(kLevel) + "` IS NOT NULL"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(lines(server, labelRow), std::vector<std::string>{"F09F988020E282AC20E6B8A9E5BAA6"});
}

// SaveData on: while the server is down the rows go to the SD-card store;
// once it is back they are written and none is lost.
TEST(FerrunExporter, BuffersOnTheStoreWhileTheServerIsDown)
{
    // A card that fills during the outage keeps what it stored; later rows
    // wait in RAM, and all of them arrive (the full card used to clear
    // SaveData and the RAM cap then cut into the stored segments).
    for (const bool fullCard : {false, true}) {
        SCOPED_TRACE(fullCard ? "the card fills" : "a large card");
        MariaDbServer server;
        GatewayRoot root(json{{"1", connection(server, {{"TableName", "buffered"}, {"SaveData", true},
                                                         {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}})}}
                             .dump());
        testsupport::SmallCard card(fullCard ? root.dir.file("mnt/SD") : std::string(), "512k");
        if (fullCard && !card.mounted) {
            std::cout << "no private mount namespace with a tmpfs here: the full card is not tried\n";
            continue;
        }
        testing::internal::CaptureStderr();
        ferrun::PluginMain plugin;
        std::thread run = plugin.RunThread();
        EXPECT_FALSE(plugin.StartThread().joinable());

        ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "buffered") >= 4; }, std::chrono::seconds(60)));
        if (fullCard)
            card.fillLeaving(4096);  // room for about 60 rows
        const std::time_t stopped = std::time(nullptr);
        server.stop();
        const std::string store = root.dir.file("mnt/SD/mysql");
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return hasStoredSegment(store) && std::time(nullptr) > stopped + (fullCard ? 40 : 4); },
            std::chrono::seconds(90)));
        const std::time_t restarted = std::time(nullptr);
        server.start();

        char after[32];
        const std::time_t later = restarted + 1;
        std::strftime(after, sizeof after, "%Y-%m-%d %H:%M:%S", std::localtime(&later));
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return !lines(server, "SELECT 1 FROM plant.buffered WHERE DateTime >= '" + std::string(after) + "' LIMIT 1")
                            .empty();
            },
            std::chrono::seconds(90)));
        std::thread stop = plugin.StopThread();
        EXPECT_FALSE(stop.joinable());
        run.join();
        const std::string said = testing::internal::GetCapturedStderr();
        if (fullCard) {
            EXPECT_NE(said.find("SD card store full"), std::string::npos) << "the card never filled: " << said;
        }
        EXPECT_EQ(said.find("fallback to RAM-only"), std::string::npos) << said;

        const auto times = lines(server, "SELECT DISTINCT DateTime FROM plant.buffered ORDER BY DateTime");
        size_t duringOutage = 0;
        for (size_t i = 0; i < times.size(); ++i) {
            const std::time_t t = parseTimestamp(times[i]);
            if (t > stopped && t < restarted)
                ++duringOutage;
            // One sample a second; a gap would be lost rows (with slack for a
            // slow sample on a loaded machine).
            if (i > 0) {
                EXPECT_LE(t - parseTimestamp(times[i - 1]), 4) << times[i - 1] << " -> " << times[i];
            }
        }
        EXPECT_GE(duringOutage, fullCard ? 30u : 3u);
        EXPECT_EQ(lines(server, "SELECT count(*) FROM plant.buffered WHERE Name = '" + std::string(kLevel) + "'"),
                  lines(server, "SELECT count(*) FROM plant.buffered WHERE Name = '" + std::string(kRun) + "'"))
            << "both variables of every sample";
    }
}

// The consumer alone over a queue filled here: batches of at most 100
// records, a dropped table created again without losing the batch, and a
// batch the server refuses for its content tried three times, then dropped
// (no card) with one line saying why, so the next one goes on.
TEST(FerrunExporter, ConsumerWritesBatchesAndRecoversTheTable)
{
    MariaDbServer server;
    json variables = json::array();
    for (int i = 0; i < 1000; ++i)
        variables.push_back("v" + std::to_string(i));
    const json settings = {{"1", connection(server, {{"TableName", "batched"}, {"Layout", "Vertical"},
                                                     {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"},
                                                     {"RuntimeVariableName", variables}})}};
    auto queue = std::make_shared<HybridQueue>("", false, 1000);
    auto wake = std::make_shared<QueueWaitContext>();
    auto pushPayload = [&](const std::string& payload) {
        Record record;
        ASSERT_TRUE(queue->push(payload, record));
    };
    auto wakeConsumer = [&] {
        {
            std::lock_guard<std::mutex> lock(wake->mutex);
            wake->pending = true;
        }
        wake->cv.notify_one();
    };
    auto push = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            pushPayload("('2024-05-01 08:30:00', 'v" + std::to_string(i) + "', '1', 'GOOD')");
        wakeConsumer();
    };
    push(0, 250);

    DbConnDiag diagnostics("mysql", {}, false, "", false);
    std::atomic<bool> running{true};
    ferrun::ZQ_7400 exporter;
    MySQL_Client client;
    std::thread consumer(&ferrun::ZQ_7400::ConsumerWorker, &exporter, &client, std::cref(settings), "1", queue,
                         std::ref(running), wake, diagnostics.For(1));
    // Stops and joins the consumer however the test ends.
    struct Join {
        std::atomic<bool>& running;
        std::thread& thread;
        std::shared_ptr<QueueWaitContext> wake;
        ~Join()
        {
            running = false;
            wake->cv.notify_one();
            thread.join();
        }
    } join{running, consumer, wake};

    ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "batched") == 250 && queue->empty(); },
                                     std::chrono::seconds(60)));
    DbConnDiag::Entry entry;
    ASSERT_TRUE(diagnostics.last(1, DbConnDiag::kSchemaOrInsert, entry));
    EXPECT_EQ(entry.message, "insert ok");
    EXPECT_EQ(entry.count, 3u) << "100 + 100 + 50";

    server.query("DROP TABLE plant.batched");
    push(250, 260);
    ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "batched") == 10 && queue->empty(); },
                                     std::chrono::seconds(60)));

    // A batch the server refuses (a tuple of the wrong width) is reported
    // and dropped; the next batch goes on.
    testing::internal::CaptureStderr();
    pushPayload("('2024-05-01 08:30:00', 'v300')");
    wakeConsumer();
    const bool dropped = testsupport::waitFor([&] { return queue->empty(); }, std::chrono::seconds(60));
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dropped);
    EXPECT_NE(said.find("[MysqlConsumer] 1 records refused 3 times and dropped (no SD card): error 1136 (21S01): "),
              std::string::npos)
        << said;
    ASSERT_TRUE(diagnostics.last(1, DbConnDiag::kSchemaOrInsert, entry));
    EXPECT_EQ(entry.status, DbConnDiag::kFailed);
    EXPECT_EQ(entry.meta.at("errno"), "1136");
    EXPECT_EQ(entry.meta.at("phase"), "execute");
    push(400, 402);
    ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "batched") == 12; }, std::chrono::seconds(60)));
    EXPECT_TRUE(lines(server, "SELECT 1 FROM plant.batched WHERE Name = 'v300'").empty());
}

// Connection failures are reported with their category and details; a
// plug-in without any usable connection returns at once and prepares
// nothing.
TEST(FerrunExporter, ConnectionFailuresAndEmptyConfiguration)
{
    MariaDbServer server;
    const std::string closedPort = std::to_string(testsupport::freeLoopbackPort());
    struct Case {
        json extra;
        int category;
        std::string host;
    } cases[] = {
        {{{"Password", "wrong"}}, DbConnDiag::kAuthentication, "127.0.0.1:" + std::to_string(server.port())},
        {{{"Port", closedPort}}, DbConnDiag::kConnect, "127.0.0.1:" + closedPort},
    };
    for (const Case& c : cases) {
        const json settings = {{"1", connection(server, c.extra)}};
        DbConnDiag diagnostics("mysql", {}, false, "", false);
        MySQL_Client client;
        ferrun::ZQ_7400 exporter;
        EXPECT_FALSE(exporter.ConnectToDatabase(&client, settings, "1", diagnostics.For(1)));
        DbConnDiag::Entry entry;
        ASSERT_TRUE(diagnostics.last(1, c.category, entry)) << c.extra.dump();
        EXPECT_EQ(entry.status, DbConnDiag::kFailed);
        EXPECT_EQ(entry.meta.at("phase"), "connect");
        EXPECT_EQ(entry.meta.at("host"), c.host);
        EXPECT_FALSE(entry.meta.at("errno").empty());
    }

    // Connection 3 is enabled, but no variable maps to it.
    GatewayRoot root(json{{"3", connection(server, {{"TableName", "never"}})}}.dump());
    ferrun::PluginMain plugin;
    std::thread run = plugin.RunThread();
    run.join();
    EXPECT_FALSE(std::filesystem::exists(root.dir.file("mnt/SD/mysql")));
    EXPECT_TRUE(lines(server, "SHOW DATABASES LIKE 'plant'").empty());
}

// Every wait of the exporter ends on stop: a connection idle between
// samples and one pausing before its next connect attempt both let the
// plug-in's run end well within the plug-in host's 5 s.
TEST(FerrunExporter, StopEndsEveryWaitAtOnce)
{
    MariaDbServer server;
    const std::string closedPort = std::to_string(testsupport::freeLoopbackPort());
    GatewayRoot root(json{{"1", connection(server, {{"TableName", "idle"}, {"IntervalSeconds", 60}})},
                          {"2", connection(server, {{"TableName", "away"}, {"Port", closedPort}})}}
                         .dump());
    ferrun::PluginMain plugin;
    std::thread run = plugin.RunThread();
    ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "idle") >= 2; }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_FALSE(plugin.StopThread().joinable());
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(2500));
}

// A table the server refuses for good (a name it cannot take: empty, too
// long, holding an emoji) is reported at once and tried again only rarely,
// not every second without a word.
TEST(FerrunExporter, PermanentSchemaErrorsAreReportedAtOnceAndRetriedSlowly)
{
    MariaDbServer server;
    const std::string longName(70, 'n');
    const struct {
        json extra;
        const char* errorNumber;
    } cases[] = {
        {{{"TableName", ""}}, "1103"},
        {{{"TableName", "wide"}, {"Layout", "Horizontal"}, {"RuntimeVariableName", {longName}},
          {"RuntimeVariableType", {{longName, "Float"}}}},
         "1059"},
        {{{"TableName", "wide"}, {"Layout", "Horizontal"}, {"RuntimeVariableName", {"level\xF0\x9F\x98\x80"}},
          {"RuntimeVariableType", {{"level\xF0\x9F\x98\x80", "Float"}}}},
         "1300"},
    };
    struct Consumer {
        json settings;
        std::shared_ptr<HybridQueue> queue = std::make_shared<HybridQueue>("", false, 100);
        std::shared_ptr<QueueWaitContext> wake = std::make_shared<QueueWaitContext>();
        DbConnDiag diagnostics{"mysql", {}, false, "", false};
        MySQL_Client client;
        ferrun::ZQ_7400 exporter;
        std::thread thread;
    };
    std::atomic<bool> running{true};
    std::vector<std::unique_ptr<Consumer>> consumers;
    for (const auto& c : cases) {
        auto consumer = std::make_unique<Consumer>();
        consumer->settings = {{"1", connection(server, c.extra)}};
        Record record;
        ASSERT_TRUE(consumer->queue->push("('2024-05-01 08:30:00', 'v', '1', 'GOOD')", record));
        consumer->thread = std::thread(&ferrun::ZQ_7400::ConsumerWorker, &consumer->exporter, &consumer->client,
                                       std::cref(consumer->settings), "1", consumer->queue, std::ref(running),
                                       consumer->wake, consumer->diagnostics.For(1));
        consumers.push_back(std::move(consumer));
    }
    auto schemaReports = [](const Consumer& consumer, DbConnDiag::Entry& entry) {
        return consumer.diagnostics.last(1, DbConnDiag::kSchemaOrInsert, entry) ? entry.count : 0ul;
    };
    for (size_t i = 0; i < consumers.size(); ++i) {
        SCOPED_TRACE(cases[i].errorNumber);
        DbConnDiag::Entry entry;
        EXPECT_TRUE(testsupport::waitFor([&] { return schemaReports(*consumers[i], entry) > 0; },
                                         std::chrono::seconds(10)));
        EXPECT_EQ(entry.status, DbConnDiag::kFailed);
        EXPECT_EQ(entry.meta["errno"], cases[i].errorNumber);
        EXPECT_EQ(entry.meta["phase"], "ensure-schema");
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    for (size_t i = 0; i < consumers.size(); ++i) {
        DbConnDiag::Entry entry;
        EXPECT_EQ(schemaReports(*consumers[i], entry), 1ul) << cases[i].errorNumber;
    }

    const auto stopping = std::chrono::steady_clock::now();
    running = false;
    for (auto& consumer : consumers) {
        consumer->client.Stop();
        consumer->thread.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
}

// Aligned samples carry the second they were due at (a sample due at :15
// is stamped :15, never :14), once each.
TEST(FerrunExporter, AlignedSamplesAreStampedWithTheirDueSecond)
{
    const json settings = {{"1",
                            {{"IntervalSeconds", 5},
                             {"DatabaseMode", "Cycle-Time Alignment"},
                             {"Layout", "Vertical"},
                             {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"},
                             {"RuntimeVariableName", {kLevel}}}}};
    auto queue = std::make_shared<HybridQueue>("", false, 100);
    std::atomic<bool> running{true};
    ferrun::ZQ_7400 exporter;
    std::thread producer(&ferrun::ZQ_7400::ProducerWorker, &exporter, nullptr, std::cref(settings), "1", queue,
                         std::ref(running), std::make_shared<QueueWaitContext>());
    std::this_thread::sleep_for(std::chrono::seconds(16));
    running = false;
    producer.join();

    std::vector<Record> records;
    ASSERT_TRUE(queue->peekBatch(records, 100));
    ASSERT_GE(records.size(), 3u) << "the first sample at start, then one every 5 s";
    std::time_t previous = 0;
    for (size_t i = 1; i < records.size(); ++i) {  // the first is taken at start, unaligned
        const std::string& payload = records[i].payload;
        const std::time_t t = parseTimestamp(payload.substr(2, 19));
        EXPECT_EQ(t % 5, 0) << payload;
        EXPECT_GT(t, previous) << payload;
        previous = t;
    }
}

// A server that stops answering (frozen, its connections open) while a
// statement is in flight, and a peer that takes the connection and never
// answers while the exporter connects: the plug-in host still ends well
// within its 3 s, with status 0, and every sample not written stays queued
// on the card (the client library's time-outs of 10 s held the exporter
// past the host's patience, and the samples waiting in RAM were lost).
TEST(FerrunExporter, HostStopsPromptlyAndKeepsTheQueueWhenTheServerStopsAnswering)
{
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "frozen while writing" : "never answering while connecting");
        MariaDbServer server;
        testsupport::SilentListener neverAnswers(false);
        json settings = {{"1", connection(server, {{"TableName", "frozen"}, {"SaveData", true},
                                                   {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}})}};
        if (!connected)
            settings["1"]["Port"] = std::to_string(neverAnswers.port());
        GatewayRoot root(settings.dump());
        testsupport::ProcessOptions options;
        options.env["GATEWAY_ROOT"] = root.dir.path();
        options.stderrFile = root.dir.file("host.err");
        testsupport::Process host({PLUGINHOST_PATH, FERRUN_PLUGIN_PATH}, options);
        if (connected) {
            ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "frozen") >= 4; }, std::chrono::seconds(60)));
            server.freeze();
        }
        std::this_thread::sleep_for(std::chrono::seconds(6));  // past the start-up pause, into a statement or connect

        const auto stopping = std::chrono::steady_clock::now();
        const std::time_t stoppedAt = std::time(nullptr);
        host.signal(SIGTERM);
        const int status = host.wait(std::chrono::seconds(30));
        const auto took = std::chrono::steady_clock::now() - stopping;
        server.thaw();
        const std::string said = testsupport::readFile(root.dir.file("host.err"));
        std::cout << "the host ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after SIGTERM\n";
        EXPECT_EQ(status, 0) << said;
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(said.find("plug-in threads still running"), std::string::npos) << said;
        // What the stop gave up is no failure of the server.
        EXPECT_EQ(said.find("failed"), std::string::npos) << said;

        // Written or queued, one sample a second up to the stop.
        std::set<std::time_t> times = storedTimestamps(settings);
        EXPECT_FALSE(times.empty());
        for (const std::string& written : lines(server, "SELECT DISTINCT DateTime FROM plant.frozen"))
            times.insert(parseTimestamp(written));
        ASSERT_FALSE(times.empty());
        EXPECT_GE(*times.rbegin(), stoppedAt - 3);
        for (auto it = std::next(times.begin()); it != times.end(); ++it) {
            EXPECT_LE(*it - *std::prev(it), 4) << "samples lost after " << *std::prev(it);
        }
    }
}

// A runtime that stops answering (its variable service frozen) while a
// producer's read is in flight: the plug-in host ends within a second with
// status 0 (the read used to hold the stop for its 10 s limit, past the
// host's grace), and every sample taken before is written or queued.
TEST(FerrunExporter, HostStopsWhileTheRuntimeIsFrozen)
{
    MariaDbServer server;
    const json settings = {{"1", connection(server, {{"TableName", "stalled"}, {"SaveData", true},
                                                     {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}})}};
    GatewayRoot root(settings.dump());
    testsupport::VariableServiceProcess runtime({std::string(kLevel) + ":11:2:2.5", std::string(kRun) + ":1:2:1"});
    testsupport::ProcessOptions options;
    options.env["GATEWAY_ROOT"] = root.dir.path();
    options.stderrFile = root.dir.file("host.err");
    testsupport::Process host({PLUGINHOST_PATH, FERRUN_PLUGIN_PATH}, options);
    ASSERT_TRUE(testsupport::waitFor([&] { return count(server, "stalled") >= 4; }, std::chrono::seconds(60)))
        << testsupport::readFile(root.dir.file("host.err"));

    const std::time_t frozenAt = std::time(nullptr);
    const testsupport::StopResult stopped = runtime.terminateWhileFrozen(host);
    std::cout << "the host ended " << stopped.milliseconds << " ms after SIGTERM\n";
    EXPECT_EQ(stopped.status, 0) << testsupport::readFile(root.dir.file("host.err"));
    EXPECT_LT(stopped.milliseconds, 1000);

    // Written or queued, one sample a second up to the freeze.
    std::set<std::time_t> times = storedTimestamps(settings);
    for (const std::string& written : lines(server, "SELECT DISTINCT DateTime FROM plant.stalled"))
        times.insert(parseTimestamp(written));
    ASSERT_FALSE(times.empty());
    EXPECT_GE(*times.rbegin(), frozenAt - 2);
    for (auto it = std::next(times.begin()); it != times.end(); ++it) {
        EXPECT_LE(*it - *std::prev(it), 3) << "samples lost after " << *std::prev(it);
    }
}
