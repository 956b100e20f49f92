// The MS SQL exporter end to end: runtime variables served by the runtime's
// D-Bus variable service (in this process, on a private session bus), the
// plug-in in the plug-in host stand-in, the server played by the test ODBC
// driver.
#include "mssql/ContinueTransmission.h"

#include "ZQ_API_CPP.h"
#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"
#include "testsupport/FakeMssqlServer.h"
#include "testsupport/SteppedClock.h"
#include "testsupport/Support.h"
#include "testsupport/VariableServiceHost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using nlohmann::json;

namespace {

const char* const kLevel = "MRTU_No.1_Tank_AI.Level";
const char* const kRun = "MRTU_No.1_Tank_DI.Run";
// A text variable whose name and value hold characters beyond ASCII: an
// accented letter in the name; accents, the euro sign, CJK and an emoji in
// the value (12 UTF-16 units, so it fits Value nchar(20)).
const char* const kLabel = "MRTU_No.1_Tank_X.Temp\xC3\xA9rature";
const char* const kLabelText = "caf\xC3\xA9 \xE2\x82\xAC \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x98\x80";

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new testsupport::VariableServiceEnvironment(
        {{kLevel, 11, 2, "2.5"}, {kRun, 1, 2, "1"}, {kLabel, 12, 2, kLabelText}}));

// A gateway root with RTU module 1 "Tank" (Level and Run recorded; the
// label too when asked), the connection file, an SD card listed as mounted
// and a df that reports it 10 % full.
class Gateway {
public:
    explicit Gateway(const json& connection, bool withLabel = false) {
        const std::string root = "app/Web/public/File/";
        dir.write(root + "RTU_Module/Module.json", R"({"COM2": {"1": {"ModuleName": "Tank"}}})");
        dir.write(root + "RTU_Module/RtuVariable.json",
                  R"({"1": {"AI-Float-1": {"VariableName": "Level"}, "DI-Bool-1": {"VariableName": "Run"},
                            "X-String-1": {"VariableName": "Temp\u00e9rature"}}})");
        dir.write(root + "RTU_Module/RtuDalvrenVariable.json",
                  R"({"1": {"AI-Float-1": {"DatabaseRecord": true, "DatabaseIndex": "1"},
                            "DI-Bool-1": {"DatabaseRecord": true, "DatabaseIndex": "1"},
                            "X-String-1": {"DatabaseRecord": )" + std::string(withLabel ? "true" : "false") +
                      R"(, "DatabaseIndex": "1"}}})");
        dir.write(root + "IoT_Platform/MsSqlConnection.json", json{{"1", connection}}.dump());
        dir.write("dev/mmcblk1p1", "");
        dir.write("proc/mounts", "/dev/mmcblk1p1 /mnt/SD vfat rw 0 0\n");
        dir.write("bin/df", "#!/bin/sh\necho 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                            "echo \"$2 100 10 90 10% /mnt/SD\"\n");
        ::chmod(dir.file("bin/df").c_str(), 0755);
    }

    std::unique_ptr<testsupport::Process> start(const testsupport::FakeMssqlServer& server,
                                                const testsupport::SteppedClock* clock = nullptr) {
        testsupport::ProcessOptions options;
        options.env = server.environment();
        if (clock) clock->add(options);
        options.env["GATEWAY_ROOT"] = dir.path();
        options.env["PATH"] = dir.file("bin") + ":" + std::getenv("PATH");
        options.env["RemoteDatabaseFileRootDirectory"] = dir.file("app/Web/public/File");
        options.stderrFile = dir.file("host.err");
        return std::make_unique<testsupport::Process>(
            std::vector<std::string>{PLUGINHOST_PATH, DALVREN_PLUGIN_PATH}, options);
    }
    std::string hostLog() const { return testsupport::readFile(dir.file("host.err")); }

    testsupport::TempDir dir;
};

json connection(const json& extra) {
    json c = {{"Enable", true},          {"ServerName", "127.0.0.1"}, {"Port", "1433"},
              {"Account", "sa"},         {"Password", "pw"},          {"DatabaseName", "plant"},
              {"TableName", "tank"},     {"IntervalSeconds", 1},      {"DatabaseMode", "Cycle"},
              {"Deadband", 0},           {"SaveData", false},         {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"},
              {"Layout", "Horizontal"}};
    c.update(extra);
    return c;
}

bool hasSpillFile(const std::string& folder) {
    return !mssql::ContinueTransmission::GetFirstFileName(folder, "1").empty();
}

}  // namespace

TEST(MsSqlExporter, WritesOneHorizontalRowPerSampleWithTypedColumns) {
    testsupport::FakeMssqlServer server;
    Gateway gateway(connection(json::object()));
    auto host = gateway.start(server);
    ASSERT_TRUE(testsupport::waitFor([&] { return server.rows("plant", "tank").size() >= 2; },
                                     std::chrono::seconds(60)))
        << gateway.hostLog();
    bool created = false;
    for (const auto& s : server.statements())
        if (s["sql"] == std::string("CREATE TABLE [tank] (DateTime nchar(19), [") + kLevel + "] real, [" + kRun +
                           "] bit, PRIMARY KEY (DateTime));")
            created = true;
    EXPECT_TRUE(created);
    const json row = server.rows("plant", "tank").at(0);
    EXPECT_EQ(row.at(kLevel), "2.5");
    EXPECT_EQ(row.at("DateTime").get<std::string>().size(), 19u);
    EXPECT_NE(gateway.hostLog().find("insert ok"), std::string::npos);
}

// Names and texts beyond ASCII reach the server as they are, in both
// layouts: as Name and Value of a vertical table, as a column name and its
// value in a horizontal one.
TEST(MsSqlExporter, EveryCharacterArrivesAsItIs) {
    for (const char* layout : {"Vertical", "Horizontal"}) {
        SCOPED_TRACE(layout);
        testsupport::FakeMssqlServer server;
        Gateway gateway(connection({{"Layout", layout}}), true);
        auto host = gateway.start(server);
        const auto labelRow = [&] {
            for (const auto& row : server.rows("plant", "tank"))
                if (row.value("Name", "") == kLabel || row.contains(kLabel)) return row;
            return json();
        };
        ASSERT_TRUE(testsupport::waitFor([&] { return !labelRow().is_null(); }, std::chrono::seconds(60)))
            << gateway.hostLog();
        const json row = labelRow();
        EXPECT_EQ(row.value(std::string(layout) == "Vertical" ? "Value" : kLabel, ""), kLabelText) << row.dump();
    }
}

TEST(MsSqlExporter, RefusedLoginIsReportedAsAuthentication) {
    testsupport::FakeMssqlServer server;
    server.setControl({{"connect_error", {{"sqlstate", "28000"}, {"native", 18456}, {"message", "Login failed"}}}});
    Gateway gateway(connection(json::object()));
    auto host = gateway.start(server);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return gateway.hostLog().find("category 1 failed: Login failed") != std::string::npos; },
        std::chrono::seconds(60)))
        << gateway.hostLog();
    const std::string log = gateway.hostLog();
    EXPECT_NE(log.find("phase=connect"), std::string::npos);
    EXPECT_NE(log.find("sqlstate=28000"), std::string::npos);
}

// While the server is away the sending queue fills, newer samples go to the
// SD card; once it is back every sample is written, oldest first.
TEST(MsSqlExporter, SpillsToTheCardAndRefillsOldestFirst) {
    testsupport::FakeMssqlServer server;
    server.setControl({{"connect_error", json::object()}});
    Gateway gateway(connection({{"SaveData", true}, {"Layout", "Vertical"}}));
    auto host = gateway.start(server);
    const std::string store = gateway.dir.file("mnt/SD/mssql");
    ASSERT_TRUE(testsupport::waitFor([&] { return hasSpillFile(store); }, std::chrono::seconds(90)))
        << gateway.hostLog();
    server.setControl(json::object());
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !hasSpillFile(store) && server.rows("plant", "tank").size() >= 2 * 12; },
        std::chrono::seconds(120)))
        << gateway.hostLog();

    // Rows in the order written: time stamps never go back.
    std::string previous;
    for (const auto& row : server.rows("plant", "tank")) {
        const std::string t = row.at("DateTime");
        EXPECT_LE(previous, t);
        previous = t;
    }
}

// A restart while rows on the card wait for the server: once it is back
// every one of them is written, once and oldest first. (Reading back took
// up to 6000 of them off the card before the server had them, and the
// restart lost them.)
TEST(MsSqlExporter, RowsOnTheCardOutliveARestartBeforeTheServerHasThem) {
    testsupport::FakeMssqlServer server;
    server.setControl({{"connect_error", json::object()}});
    Gateway gateway(connection({{"SaveData", true}, {"Layout", "Vertical"}}));
    std::string spilled;
    std::vector<std::string> values;
    for (int i = 10; i < 50; ++i) {
        values.push_back(std::to_string(1000 + i));
        spilled += "2020-01-01,09:00:" + std::to_string(i) + "," + kLevel + ",Read,Float," + values.back() + ",GOOD\n";
    }
    gateway.dir.write("mnt/SD/mssql/1.1", spilled);
    {
        auto host = gateway.start(server);
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the mover reads the card back at once
        host->signal(SIGKILL);
    }
    server.setControl(json::object());
    auto host = gateway.start(server);
    const auto storedValues = [&] {
        std::vector<std::string> written;
        for (const auto& row : server.rows("plant", "tank"))
            if (row.at("DateTime").get<std::string>().rfind("2020-01-01", 0) == 0) written.push_back(row.at("Value"));
        return written;
    };
    testsupport::waitFor([&] { return storedValues().size() >= values.size(); }, std::chrono::seconds(60));
    EXPECT_EQ(storedValues(), values) << gateway.hostLog();
}

// Mode "DataChange": the first sample is written whole, unchanged samples
// are dropped, a changed variable is written alone.
TEST(MsSqlExporter, DataChangeWritesOnlyChangedVariables) {
    testsupport::FakeMssqlServer server;
    Gateway gateway(connection({{"DatabaseMode", "DataChange"}, {"Deadband", 1.0}, {"Layout", "Vertical"}}));
    auto host = gateway.start(server);
    ASSERT_TRUE(testsupport::waitFor([&] { return server.rows("plant", "tank").size() >= 2; },
                                     std::chrono::seconds(60)))
        << gateway.hostLog();
    writeVariableText(kLevel, "7.5");
    ASSERT_TRUE(testsupport::waitFor([&] { return server.rows("plant", "tank").size() >= 3; },
                                     std::chrono::seconds(60)))
        << gateway.hostLog();
    const json rows = server.rows("plant", "tank");
    writeVariableText(kLevel, "2.5");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].at("Name"), kLevel);
    EXPECT_EQ(rows[2].at("Value"), "7.5");
}

// An IntervalSeconds that is not a positive number samples every 5 s (it
// read as 0 and sampled without pause); aligned samples are stamped with
// the second they were due at, once each.
TEST(MsSqlExporter, SamplesAtTheConfiguredPace) {
    const struct {
        json extra;
        bool aligned;
    } cases[] = {
        {{{"IntervalSeconds", "10"}}, false},
        {{{"IntervalSeconds", -1}}, false},
        {{{"IntervalSeconds", 5}, {"DatabaseMode", "Cycle-Time Alignment"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        testsupport::FakeMssqlServer server;
        Gateway gateway(connection(c.extra));
        auto host = gateway.start(server);
        ASSERT_TRUE(testsupport::waitFor([&] { return !server.rows("plant", "tank").empty(); },
                                         std::chrono::seconds(60)))
            << gateway.hostLog();
        std::this_thread::sleep_for(std::chrono::seconds(12));
        const json rows = server.rows("plant", "tank");
        std::size_t inserts = 0;
        for (const auto& s : server.statements())
            if (s["sql"].get<std::string>().rfind("INSERT", 0) == 0) ++inserts;
        EXPECT_GE(rows.size(), 2u);
        EXPECT_LE(rows.size(), 4u) << "one sample every 5 s";
        EXPECT_LE(inserts, 4u);
        std::string previous;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string stamp = rows[i].at("DateTime");
            EXPECT_GT(stamp, previous);
            previous = stamp;
            if (c.aligned && i > 0)  // the first sample is taken at start
                EXPECT_EQ(std::stoi(stamp.substr(17, 2)) % 5, 0) << stamp;
        }
    }
}

// A row the server refuses for its content (here: any row holding the
// value 7.5) is tried three times on the same connection, then set aside in
// a file beside the spill files and reported once; the rows behind it are
// written. (It used to be put back and the connection reopened at once,
// for ever: thousands of logins and nothing written again.)
TEST(MsSqlExporter, RowRefusedForItsContentIsSetAsideWithoutALoginStorm) {
    testsupport::FakeMssqlServer server;
    Gateway gateway(connection({{"SaveData", true}}));
    std::filesystem::create_directories(gateway.dir.file("mnt/SD"));
    auto host = gateway.start(server);
    ASSERT_TRUE(testsupport::waitFor([&] { return server.rows("plant", "tank").size() >= 2; },
                                     std::chrono::seconds(60)))
        << gateway.hostLog();
    server.setControl({{"insert_fail_value", "7.5"}});
    ASSERT_EQ(writeVariableText(kLevel, "7.5"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(writeVariableText(kLevel, "2.5"), 1);
    const std::size_t before = server.rows("plant", "tank").size();
    const bool flowing = testsupport::waitFor([&] { return server.rows("plant", "tank").size() >= before + 3; },
                                              std::chrono::seconds(60));
    host->signal(SIGKILL);
    ASSERT_TRUE(flowing) << gateway.hostLog();

    std::size_t connects = 0;
    for (const auto& event : server.log())
        connects += event.value("event", "") == "connect";
    EXPECT_LE(connects, 3u);
    for (const auto& row : server.rows("plant", "tank"))
        EXPECT_NE(row.at(kLevel), "7.5");

    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(gateway.dir.file("mnt/SD/mssql/1.refused"), error))
        files.push_back(entry.path());
    ASSERT_FALSE(files.empty()) << gateway.hostLog();
    for (const auto& file : files) {
        const std::string content = testsupport::readFile(file);
        EXPECT_EQ(content.rfind("# SQLSTATE 22001 (8152): ", 0), 0u) << content;
        EXPECT_NE(content.find(",7.5,"), std::string::npos) << content;
    }
    const std::string log = gateway.hostLog();
    std::size_t reports = 0;
    for (std::size_t at = log.find("records refused 3 times, set aside in"); at != std::string::npos;
         at = log.find("records refused 3 times, set aside in", at + 1))
        ++reports;
    EXPECT_EQ(reports, files.size()) << log;
}

// A NaN or infinite Float goes into its real column of a horizontal table
// as NULL, next to the other variables of the sample, as the MySQL
// exporter stores it; the server cannot take it as a number, so it used to
// refuse the whole sample, which was set aside after three tries.
TEST(MsSqlExporter, NonFiniteNumberGoesInAsNull) {
    testsupport::FakeMssqlServer server;
    Gateway gateway(connection({{"SaveData", true}}));
    std::filesystem::create_directories(gateway.dir.file("mnt/SD"));
    auto host = gateway.start(server);
    ASSERT_TRUE(testsupport::waitFor([&] { return !server.rows("plant", "tank").empty(); },
                                     std::chrono::seconds(60)))
        << gateway.hostLog();
    for (const char* value : {"nan", "inf", "-inf"}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(writeVariableText(kLevel, value), 1);
        const std::size_t before = server.rows("plant", "tank").size();
        const auto nullRows = [&] {
            std::size_t n = 0;
            for (const auto& row : server.rows("plant", "tank"))
                n += row.at(kLevel).is_null() && row.at(kRun) == "1";
            return n;
        };
        const std::size_t nullsBefore = nullRows();
        EXPECT_TRUE(testsupport::waitFor([&] { return nullRows() > nullsBefore; }, std::chrono::seconds(20)))
            << gateway.hostLog();
        ASSERT_EQ(writeVariableText(kLevel, "2.5"), 1);
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const json rows = server.rows("plant", "tank");
                return rows.size() > before && rows.back().at(kLevel) == "2.5";
            },
            std::chrono::seconds(20)))
            << gateway.hostLog();
    }
    host->signal(SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(gateway.dir.file("mnt/SD/mssql/1.refused"))) << gateway.hostLog();
    EXPECT_EQ(gateway.hostLog().find("set aside"), std::string::npos) << gateway.hostLog();
}

// The host's wall clock stepped back ten minutes while samples flow (in
// both modes): samples go on at their pace, stamped with the stepped
// clock, aligned ones on their seconds. (The cycle mode used to sleep the
// step out; the aligned one waited for the tick it had planned.)
TEST(MsSqlExporter, ClockStepBackDoesNotStopSampling) {
    for (const bool aligned : {false, true}) {
        SCOPED_TRACE(aligned ? "aligned" : "cycle");
        testsupport::FakeMssqlServer server;
        testsupport::SteppedClock clock;
        Gateway gateway(connection(aligned ? json{{"IntervalSeconds", 5}, {"DatabaseMode", "Cycle-Time Alignment"}}
                                           : json::object()));
        auto host = gateway.start(server, &clock);
        ASSERT_TRUE(testsupport::waitFor([&] { return server.rows("plant", "tank").size() >= 2; },
                                         std::chrono::seconds(60)))
            << gateway.hostLog();
        const std::string first = server.rows("plant", "tank").at(0).at("DateTime");
        clock.step(-600);
        auto earlier = [&] {
            std::size_t n = 0;
            for (const auto& row : server.rows("plant", "tank")) n += row.at("DateTime").get<std::string>() < first;
            return n;
        };
        EXPECT_TRUE(testsupport::waitFor([&] { return earlier() >= 2; }, std::chrono::seconds(25)))
            << gateway.hostLog();
        host->signal(SIGKILL);
        if (aligned)
            for (const auto& row : server.rows("plant", "tank")) {
                const std::string stamp = row.at("DateTime");
                if (stamp != first)  // the first sample is taken at start
                    EXPECT_EQ(std::stoi(stamp.substr(17, 2)) % 5, 0) << stamp;
            }
    }
}
