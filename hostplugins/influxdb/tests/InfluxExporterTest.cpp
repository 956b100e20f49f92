// The exporter end to end: runtime variables served by the runtime's D-Bus
// variable service (in this process, on a private session bus), read
// through libZQ_API_CPP by the producers, posted by the senders to a
// stand-in InfluxDB 2 server.
#include "influxdb/InfluxClient.h"
#include "influxdb/InfluxPluginMain.h"

#include "ZQ_API_CPP.h"
#include "ZQ_IPC_Service.h"
#include "common/HybridQueue.h"
#include "tagstore/TagStore.h"
#include "testsupport/InfluxPeer.h"
#include "testsupport/SmallCard.h"
#include "testsupport/Support.h"
#include "testsupport/VariableServiceHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

using namespace mirelle;
using testsupport::InfluxPeer;

namespace {

const char* const kLevel = "MRTU_No.1_Tank_AI.Level";
const char* const kRun = "MRTU_No.1_Tank_DI.Run";
const char* const kLabel = "MRTU_No.1_Tank_X.Label";
const std::string kToken = "plant-token";

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new testsupport::VariableServiceEnvironment(
        {{kLevel, 11, 2, "2.5"}, {kRun, 1, 2, "1"}, {kLabel, 12, 2, "say \"hi\""}}));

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

// RTU module 1 "Tank": Level and Run tagged site=a (Level under the field
// key "level"), Label a string without tag; all mapped to `number`.
void writeConfigRoot(const testsupport::TempDir& dir, const std::string& root, const std::string& connections, int number)
{
    const std::string n = std::to_string(number);
    dir.write(root + "/RTU_Module/Module.json", R"({"COM2": {"1": {"ModuleName": "Tank"}}})");
    dir.write(root + "/RTU_Module/RtuVariable.json",
              R"({"1": {"AI-Float-1": {"VariableName": "Level"}, "DI-Bool-1": {"VariableName": "Run"},
                        "X-String-1": {"VariableName": "Label"}}})");
    dir.write(root + "/RTU_Module/RtuMirelleVariable.json",
              R"({"1": {"AI-Float-1": {"DatabaseIndex": )" + n + R"(, "DatabaseRecord": true, "ColumnAlias": "level",
                                       "TagKey": "site", "TagValue": "a"},
                        "DI-Bool-1": {"DatabaseIndex": )" + n + R"(, "DatabaseRecord": true, "TagKey": "site", "TagValue": "a"},
                        "X-String-1": {"DatabaseIndex": )" + n + R"(, "DatabaseRecord": true}}})");
    dir.write(root + "/IoT_Platform/InfluxDBConnection.json", connections);
}

std::string connectionJson(const InfluxPeer& peer, const std::string& settings)
{
    return R"({"Enable": true, "Host": "127.0.0.1", "Port": )" + std::to_string(peer.port()) + R"(, "Token": ")" +
           kToken + R"(", "Org": "acme", "Bucket": "line1", "Measurement": "plant", "IntervalSeconds": 1, )" + settings +
           "}";
}

exporter::InfluxConfig loadConfig(const std::string& root)
{
    exporter::InfluxConfig config;
    config.LoadFromPath(root);
    config.ParseConnectionsFromLoaded();
    config.BuildPointsByConnection();
    return config;
}

// The lines of every write the peer accepted, in arrival order.
std::vector<std::string> writtenLines(const InfluxPeer& peer, const std::string& bucket = "line1")
{
    std::vector<std::string> lines;
    for (const auto& request : peer.requests()) {
        if (request.method != "POST" || request.path.rfind("/api/v2/write?org=acme&bucket=" + bucket, 0) != 0)
            continue;
        std::istringstream body(request.body);
        for (std::string line; std::getline(body, line);)
            lines.push_back(line);
    }
    return lines;
}

// Splits "<head> <fields> <timestamp>" off its time stamp.
std::pair<std::string, long long> splitTimestamp(const std::string& line)
{
    const size_t blank = line.rfind(' ');
    return {line.substr(0, blank), std::stoll(line.substr(blank + 1))};
}

const std::string kUntagged = "plant MRTU_No.1_Tank_X.Label=\"say \\\"hi\\\"\"";
const std::string kTagged = "plant,site=a level=2.5,MRTU_No.1_Tank_DI.Run=1";

bool hasStoredSegment(const std::string& folder)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.path().extension() == ".seg")
            return true;
    return false;
}

// Connection 1 with SaveData on, a sample a second ("Cycle") to `peer`:
// its configuration root, the store directory, diagnostics and the started
// client (stopped first when the object goes). With a `cardSize` the SD
// card is a tmpfs of that size.
class SavingClient {
public:
    explicit SavingClient(const InfluxPeer& peer, const std::string& cardSize = "")
        : card(cardSize.empty() ? std::string() : root.dir.file("mnt/SD"), cardSize),
          diagnostics("influxdb", {}, true, "", false)
    {
        writeConfigRoot(root.dir, "config",
                        "{\"1\": " + connectionJson(peer, R"("DatabaseMode": "Cycle", "SaveData": true)") + "}", 1);
        config = loadConfig(root.dir.file("config"));
        QueuePathResolver::ensureDir(InfluxClient::kStoreDirectory);
        started = client.Initialize(config.GetConnections().at(1), config, true, diagnostics.For(1));
    }

    GatewayRoot root;
    testsupport::SmallCard card;
    exporter::InfluxConfig config;
    DbConnDiag diagnostics;
    InfluxClient client;
    bool started = false;
};

}  // namespace

// The client creates the organisation and the bucket, then writes each
// sample as one line per tag set. SaveData on: while the server hangs up
// the samples go to the SD-card store; once it answers again they arrive,
// oldest first, and none is lost.
TEST(InfluxExporter, BuffersOnTheStoreWhileTheServerIsDown)
{
    InfluxPeer peer(kToken);
    SavingClient saving(peer);
    ASSERT_EQ(saving.config.PointsFor(1).size(), 3u);
    ASSERT_TRUE(saving.started);
    GatewayRoot& root = saving.root;
    InfluxClient& client = saving.client;
    DbConnDiag& diagnostics = saving.diagnostics;
    ASSERT_TRUE(testsupport::waitFor([&] { return writtenLines(peer).size() >= 4; }, std::chrono::seconds(60)));

    ASSERT_EQ(peer.orgs().size(), 1u);
    EXPECT_EQ(peer.orgs()[0].name, "acme");
    ASSERT_EQ(peer.buckets().size(), 1u);
    EXPECT_EQ(peer.buckets()[0].name, "line1");
    const auto first = writtenLines(peer);
    const auto untagged = splitTimestamp(first[0]);
    const auto tagged = splitTimestamp(first[1]);
    EXPECT_EQ(untagged.first, kUntagged);
    EXPECT_EQ(tagged.first, kTagged);
    EXPECT_EQ(untagged.second, tagged.second);
    const auto micros = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    EXPECT_NEAR(static_cast<double>(untagged.second), static_cast<double>(micros(std::chrono::system_clock::now())), 60e6);

    const auto stopped = std::chrono::system_clock::now();
    peer.hangUp();
    const std::string store = root.dir.file("mnt/SD/influxdb");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return hasStoredSegment(store) && std::chrono::system_clock::now() > stopped + std::chrono::seconds(4); },
        std::chrono::seconds(60)));
    const auto restarted = std::chrono::system_clock::now();
    peer.behaveNormally();

    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const auto lines = writtenLines(peer);
            return !lines.empty() && splitTimestamp(lines.back()).second > micros(restarted + std::chrono::seconds(1));
        },
        std::chrono::seconds(90)));
    client.Stop();

    // Every sample a second gives the same two lines; a gap would be a lost
    // sample (with slack for a slow sample on a loaded machine).
    std::set<long long> stamps;
    long long previous = 0;
    for (const auto& line : writtenLines(peer)) {
        const auto [head, stamp] = splitTimestamp(line);
        EXPECT_TRUE(head == kUntagged || head == kTagged) << line;
        EXPECT_GE(stamp, previous) << "written oldest first";
        previous = stamp;
        stamps.insert(stamp);
    }
    size_t duringOutage = 0;
    long long last = 0;
    for (long long stamp : stamps) {
        if (stamp > micros(stopped) && stamp < micros(restarted))
            ++duringOutage;
        if (last) {
            EXPECT_LE(stamp - last, 4000000) << last << " -> " << stamp;
        }
        last = stamp;
    }
    EXPECT_GE(duringOutage, 3u);
    DbConnDiag::Entry entry;
    ASSERT_TRUE(diagnostics.last(1, 2, entry));
    EXPECT_EQ(entry.status, 1);
    EXPECT_EQ(entry.message, "send ok");
}

// A server that stops answering (frozen, its connections open) while a
// write is in flight, and while the organisation and bucket are ensured:
// Stop still ends the client within about a second, long before the
// request's limit of 15 s, and every sample not written stays queued on the
// card (the request used to hold Stop, and with it the plug-in host's stop,
// until its limit).
TEST(InfluxExporter, StopCutsARequestShortAndKeepsTheQueue)
{
    for (const bool ensured : {true, false}) {
        SCOPED_TRACE(ensured ? "frozen while writing" : "frozen while ensuring");
        InfluxPeer peer(kToken);
        if (!ensured)
            peer.freeze();
        SavingClient saving(peer);
        ASSERT_TRUE(saving.started);
        if (ensured) {
            ASSERT_TRUE(testsupport::waitFor([&] { return writtenLines(peer).size() >= 4; }, std::chrono::seconds(60)));
            peer.freeze();
        }
        std::this_thread::sleep_for(std::chrono::seconds(4));  // past the start-up, into a request

        const auto stopping = std::chrono::steady_clock::now();
        const auto stoppedAt = std::chrono::system_clock::now();
        saving.client.Stop();
        const auto took = std::chrono::steady_clock::now() - stopping;
        peer.thaw();
        std::cout << "the client stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms\n";
        EXPECT_LT(took, std::chrono::seconds(2));

        // Written or queued, one sample a second up to the stop.
        std::set<long long> seconds;
        const Connection& connection = saving.config.GetConnections().at(1);
        auto queue = QueueFactory::MakeHybridQueue(InfluxClient::kStoreDirectory, BuildInfluxQueueStorageKey(connection),
                                                   true, 100, 1, "test");
        std::vector<Record> records;
        ASSERT_TRUE(queue->peekBatch(records, HybridQueue::kRamLimit));
        EXPECT_FALSE(records.empty());
        std::vector<std::string> lines = writtenLines(peer);
        for (const Record& record : records) {
            std::istringstream sample(record.payload);
            for (std::string line; std::getline(sample, line);)
                lines.push_back(line);
        }
        for (const std::string& line : lines)
            seconds.insert(splitTimestamp(line).second / 1000000);
        ASSERT_FALSE(seconds.empty());
        EXPECT_GE(*seconds.rbegin(), std::chrono::system_clock::to_time_t(stoppedAt) - 3);
        for (auto it = std::next(seconds.begin()); it != seconds.end(); ++it) {
            EXPECT_LE(*it - *std::prev(it), 4) << "samples lost after " << *std::prev(it);
        }
    }
}

// A value that is not a finite number (here a float variable holding NaN)
// is left out of its line, as the server's parser refuses it: with SaveData
// on, the samples around it still arrive instead of one refused batch
// blocking the connection.
// A card that fills while the server hangs up: the samples stored on it
// stay, later ones wait in RAM, and all of them arrive once it answers (the
// full card used to clear SaveData, after which every batch was dropped
// while the server was away).
TEST(InfluxExporter, FullCardKeepsTheBacklogUntilTheServerIsBack)
{
    InfluxPeer peer(kToken);
    testing::internal::CaptureStderr();
    SavingClient saving(peer, "512k");
    if (!saving.card.mounted) {
        saving.client.Stop();
        testing::internal::GetCapturedStderr();
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    ASSERT_TRUE(saving.started);
    ASSERT_TRUE(testsupport::waitFor([&] { return writtenLines(peer).size() >= 4; }, std::chrono::seconds(60)));
    saving.card.fillLeaving(4096);  // room for about 30 samples
    const auto micros = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    const auto stopped = std::chrono::system_clock::now();
    peer.hangUp();
    std::this_thread::sleep_for(std::chrono::seconds(40));
    const auto restarted = std::chrono::system_clock::now();
    peer.behaveNormally();
    const bool written = testsupport::waitFor(
        [&] {
            const auto lines = writtenLines(peer);
            return !lines.empty() && splitTimestamp(lines.back()).second > micros(restarted + std::chrono::seconds(1));
        },
        std::chrono::seconds(90));
    saving.client.Stop();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written);
    EXPECT_NE(said.find("[Mirelle] SD card store full"), std::string::npos) << "the card never filled: " << said;
    EXPECT_EQ(said.find("fallback to RAM-only"), std::string::npos) << said;

    std::set<long long> stamps;
    for (const auto& line : writtenLines(peer))
        stamps.insert(splitTimestamp(line).second);
    size_t duringOutage = 0;
    long long last = 0;
    for (long long stamp : stamps) {
        if (stamp > micros(stopped) && stamp < micros(restarted))
            ++duringOutage;
        if (last) {
            EXPECT_LE(stamp - last, 4000000) << "samples lost after " << last;
        }
        last = stamp;
    }
    EXPECT_GE(duringOutage, 35u);
}

TEST(InfluxExporter, NonFiniteValueIsLeftOutOfItsLine)
{
    InfluxPeer peer(kToken);
    SavingClient saving(peer);
    ASSERT_TRUE(saving.started);
    InfluxClient& client = saving.client;
    const auto stored = [&](const std::string& head) {
        for (const auto& line : peer.points())
            if (splitTimestamp(line).first == head)
                return true;
        return false;
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return stored(kTagged); }, std::chrono::seconds(60)));

    ASSERT_EQ(writeVariableText(kLevel, "nan"), 1);
    const std::string withoutLevel = "plant,site=a MRTU_No.1_Tank_DI.Run=1";
    ASSERT_TRUE(testsupport::waitFor([&] { return stored(withoutLevel); }, std::chrono::seconds(30)));
    ASSERT_EQ(writeVariableText(kLevel, "3.5"), 1);
    const bool after = testsupport::waitFor([&] { return stored("plant,site=a level=3.5,MRTU_No.1_Tank_DI.Run=1"); },
                                            std::chrono::seconds(30));
    ASSERT_EQ(writeVariableText(kLevel, "2.5"), 1);
    client.Stop();
    EXPECT_TRUE(after) << "samples after the NaN never arrived";
    for (const auto& request : peer.requests())
        EXPECT_EQ(request.body.find("nan"), std::string::npos) << request.body;
}

// A write the server answers with 400 is final for its batch: reported,
// set aside in a file beside the queue on the card and not sent again; the
// samples after it arrive once the server takes writes again.
TEST(InfluxExporter, BatchRefusedWith400IsSetAsideNotRetried)
{
    InfluxPeer peer(kToken);
    SavingClient saving(peer);
    ASSERT_TRUE(saving.started);
    InfluxClient& client = saving.client;
    ASSERT_TRUE(testsupport::waitFor([&] { return !peer.points().empty(); }, std::chrono::seconds(60)));

    peer.answerAll(400, R"({"code":"invalid","message":"unable to parse"})");
    const size_t before = peer.requests().size();
    ASSERT_TRUE(testsupport::waitFor([&] { return peer.requests().size() >= before + 3; }, std::chrono::seconds(30)));
    const auto refusedUntil = peer.requests().size();
    peer.behaveNormally();
    const size_t storedBefore = peer.points().size();
    ASSERT_TRUE(testsupport::waitFor([&] { return peer.points().size() >= storedBefore + 4; }, std::chrono::seconds(30)));
    client.Stop();

    const auto requests = peer.requests();
    std::set<std::string> refusedLines;
    for (size_t i = before; i < refusedUntil; ++i) {
        std::istringstream body(requests[i].body);
        for (std::string line; std::getline(body, line);)
            EXPECT_TRUE(refusedLines.insert(line).second) << "sent again: " << line;
    }
    for (const auto& line : peer.points())
        EXPECT_EQ(refusedLines.count(line), 0u) << "a refused batch was stored later: " << line;
    // Each refused batch is in a file of its own: "# <reason>", then the
    // records (one sample's lines each) framed as in the queue.
    std::set<std::string> setAsideLines;
    std::error_code error;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saving.root.dir.file("mnt/SD/influxdb"), error)) {
        if (entry.path().extension() != ".rows")
            continue;
        ++files;
        const std::string content = testsupport::readFile(entry.path());
        EXPECT_EQ(content.rfind("# batch refused by the server (HTTP 400", 0), 0u) << content;
        std::istringstream in(content.substr(content.find('\n') + 1));
        for (std::string length; std::getline(in, length);) {
            std::string record(std::stoul(length), '\0');
            in.read(record.data(), static_cast<std::streamsize>(record.size()));
            in.ignore(1);
            std::istringstream lines(record);
            for (std::string line; std::getline(lines, line);)
                setAsideLines.insert(line);
        }
    }
    EXPECT_EQ(files, refusedUntil - before);
    EXPECT_EQ(setAsideLines, refusedLines);
    DbConnDiag::Entry entry;
    ASSERT_TRUE(saving.diagnostics.last(1, 2, entry));
    EXPECT_EQ(entry.message, "send ok");
}

// A batch with a point the server drops (here every "level", written as a
// text before) is answered 422 while the rest of it is written: reported
// with the server's reason and not sent again, so the samples after it
// flow and nothing is written twice.
TEST(InfluxExporter, BatchAnswered422IsNotSentAgain)
{
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "acme"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "line1"}});
    ASSERT_EQ(InfluxTransport::getOrCreate("127.0.0.1", std::to_string(peer.port()), kToken)
                  ->send("acme", "line1", "plant level=\"text\" 1"),
              InfluxTransport::SendResult::Success);
    SavingClient saving(peer);
    ASSERT_TRUE(saving.started);
    const auto labels = [&] {
        size_t count = 0;
        for (const auto& point : peer.decodedPoints())
            count += point.fields.count("MRTU_No.1_Tank_X.Label");
        return count;
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return labels() >= 4; }, std::chrono::seconds(60)));
    DbConnDiag::Entry entry;
    ASSERT_TRUE(saving.diagnostics.last(1, 2, entry));
    saving.client.Stop();

    EXPECT_EQ(entry.message.rfind("batch refused by the server (HTTP 422: partial write: field type conflict: input "
                                  "field \"level\" on measurement \"plant\"",
                                  0),
              0u)
        << entry.message;
    std::set<std::string> sent;
    for (const auto& line : writtenLines(peer))
        EXPECT_TRUE(sent.insert(line).second) << "sent again: " << line;
    std::set<long long> stamps;
    for (const auto& point : peer.decodedPoints()) {
        EXPECT_EQ(point.fields.count("level"), point.time == 1 ? 1u : 0u);
        EXPECT_TRUE(stamps.insert(point.time).second) << "written twice: " << point.time;
    }
}

// A token the server refuses keeps the client ensuring: nothing is
// written and the failure is reported as an authentication failure.
TEST(InfluxExporter, WrongTokenIsReportedAndNothingIsWritten)
{
    InfluxPeer peer("another-token");
    GatewayRoot root;
    writeConfigRoot(root.dir, "config", "{\"1\": " + connectionJson(peer, R"("DatabaseMode": "Cycle")") + "}", 1);
    const auto config = loadConfig(root.dir.file("config"));

    DbConnDiag diagnostics("influxdb", {}, true, "", false);
    InfluxClient client;
    ASSERT_TRUE(client.Initialize(config.GetConnections().at(1), config, false, diagnostics.For(1)));
    DbConnDiag::Entry entry;
    ASSERT_TRUE(testsupport::waitFor([&] { return diagnostics.last(1, 1, entry); }, std::chrono::seconds(60)));
    client.Stop();
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.message, "auth failed (HTTP 401/403)");
    EXPECT_TRUE(writtenLines(peer).empty());
    EXPECT_TRUE(peer.buckets().empty());
}

// The plug-in file in the plug-in host stand-in: connections 3 and 1 both
// start; connection 1 writes in mode "DataChange" every sample (changed or
// not), connection 3 without a token never gets past ensuring; a disabled
// connection starts nothing. SIGTERM stops the clients.
TEST(InfluxExporter, PluginWritesThroughTheHost)
{
    InfluxPeer peer(kToken);
    GatewayRoot root;
    writeConfigRoot(root.dir, "app/Web/public/File",
                    "{\"3\": {\"Enable\": true, \"Host\": \"127.0.0.1\", \"Port\": \"" + std::to_string(peer.port()) +
                        "\", \"Org\": \"acme\", \"Bucket\": \"other\"}, \"1\": " +
                        connectionJson(peer, R"("DatabaseMode": "DataChange")") +
                        R"(, "2": {"Enable": false, "Host": "127.0.0.1", "Org": "acme", "Bucket": "never"}})",
                    1);

    testsupport::ProcessOptions options;
    options.env["GATEWAY_ROOT"] = root.dir.path();
    options.stderrFile = root.dir.file("host.err");
    testsupport::Process host({PLUGINHOST_PATH, MIRELLE_PLUGIN_PATH}, options);

    ASSERT_TRUE(testsupport::waitFor([&] { return writtenLines(peer).size() >= 6; }, std::chrono::seconds(60)))
        << testsupport::readFile(root.dir.file("host.err"));
    const auto lines = writtenLines(peer);
    for (size_t i = 0; i + 1 < 6; i += 2) {
        EXPECT_EQ(splitTimestamp(lines[i]).first, kUntagged);
        EXPECT_EQ(splitTimestamp(lines[i + 1]).first, kTagged);
    }
    EXPECT_TRUE(writtenLines(peer, "other").empty());
    EXPECT_TRUE(writtenLines(peer, "never").empty());
    ASSERT_EQ(peer.buckets().size(), 1u);
    EXPECT_EQ(peer.buckets()[0].name, "line1");

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(std::chrono::seconds(60)), 0) << testsupport::readFile(root.dir.file("host.err"));
}

// A runtime that stops answering (its variable service frozen) while a
// producer's read is in flight: the plug-in host still ends within a
// second with status 0 (the read used to hold the plug-in's stop for its
// 10 s limit, past the host's grace), and every sample taken before is
// written or kept on the card, none made up from the read cut short.
TEST(InfluxExporter, HostStopsWhileTheRuntimeIsFrozen)
{
    InfluxPeer peer(kToken);
    GatewayRoot root;
    writeConfigRoot(root.dir, "app/Web/public/File",
                    "{\"1\": " + connectionJson(peer, R"("DatabaseMode": "Cycle", "SaveData": true)") + "}", 1);
    std::filesystem::create_directories(root.dir.file("mnt/SD/influxdb"));
    testsupport::VariableServiceProcess runtime(
        {std::string(kLevel) + ":11:2:2.5", std::string(kRun) + ":1:2:1", std::string(kLabel) + ":12:2:say \"hi\""});
    testsupport::ProcessOptions options;
    options.env["GATEWAY_ROOT"] = root.dir.path();
    options.stderrFile = root.dir.file("host.err");
    testsupport::Process host({PLUGINHOST_PATH, MIRELLE_PLUGIN_PATH}, options);
    ASSERT_TRUE(testsupport::waitFor([&] { return writtenLines(peer).size() >= 4; }, std::chrono::seconds(60)))
        << testsupport::readFile(root.dir.file("host.err"));

    const auto frozenAt = std::chrono::system_clock::now();
    const testsupport::StopResult stopped = runtime.terminateWhileFrozen(host);
    std::cout << "the host stopped in " << stopped.milliseconds << " ms\n";
    EXPECT_EQ(stopped.status, 0) << testsupport::readFile(root.dir.file("host.err"));
    EXPECT_LT(stopped.milliseconds, 1000);

    // Written or queued, one sample a second up to the freeze, all of them
    // read values.
    ::setenv("GATEWAY_ROOT", root.dir.path().c_str(), 1);
    const exporter::InfluxConfig config = loadConfig(root.dir.file("app/Web/public/File"));
    auto queue = QueueFactory::MakeHybridQueue(InfluxClient::kStoreDirectory,
                                               BuildInfluxQueueStorageKey(config.GetConnections().at(1)), true, 100,
                                               1, "test");
    std::vector<Record> records;
    ASSERT_TRUE(queue->peekBatch(records, HybridQueue::kRamLimit));
    std::vector<std::string> lines = writtenLines(peer);
    for (const Record& record : records) {
        std::istringstream sample(record.payload);
        for (std::string line; std::getline(sample, line);)
            lines.push_back(line);
    }
    std::set<long long> seconds;
    for (const std::string& line : lines) {
        const auto [head, stamp] = splitTimestamp(line);
        EXPECT_TRUE(head == kUntagged || head == kTagged) << line;
        seconds.insert(stamp / 1000000);
    }
    ASSERT_FALSE(seconds.empty());
    EXPECT_GE(*seconds.rbegin(), std::chrono::system_clock::to_time_t(frozenAt) - 2);
    for (auto it = std::next(seconds.begin()); it != seconds.end(); ++it) {
        EXPECT_LE(*it - *std::prev(it), 3) << "samples lost after " << *std::prev(it);
    }
}

TEST(InfluxExporter, PluginWithoutConnectionsStaysIdle)
{
    GatewayRoot root;
    root.dir.write("app/Web/public/File/IoT_Platform/InfluxDBConnection.json", "{ not json");
    InfluxPluginMain plugin;
    testing::internal::CaptureStderr();
    std::thread run = plugin.RunThread();
    run.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[InfluxPluginMain] No connections loaded; nothing to start\n");
    EXPECT_EQ(plugin.clientCount(), 0u);
    std::thread stopped = plugin.StopThread();
    EXPECT_FALSE(stopped.joinable());
    EXPECT_FALSE(std::filesystem::exists(root.dir.file("mnt/SD/influxdb"))) << "no store is prepared";
}
