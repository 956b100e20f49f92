// Whether the database exporters keep up: the PostgreSQL and the MySQL
// exporter plug-ins (in this process) sample 1,000 or 10,000 runtime
// variables a second (vertical layout, one row per variable and second,
// SaveData on) into a real PostgreSQL and a real MariaDB server, each in
// its own process. For every run it prints the rows written per second
// against the rows produced per second and the backlog (rows produced but
// not yet in the table) every 10 s for 60 s, which must stay flat; then the
// server is stopped for 60 s and the time the backlog of that outage takes
// to drain once it is back; finally whether every sampled second holds all
// of its rows.
//
//   exporter_bench [steady seconds] [outage seconds]   (defaults 60 60)
#include "ferrun/PluginMain.h"
#include "postgresql/PostgreSQLPluginMain.h"

#include "testsupport/MariaDbServer.h"
#include "testsupport/PostgresServer.h"
#include "testsupport/Support.h"
#include "testsupport/VariableServiceHost.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMostVariables = 10000;
constexpr std::chrono::seconds kReportEvery{10};
constexpr std::chrono::seconds kDrainLimit{600};

std::string variableKey(size_t i)
{
    return "AI-Float-" + std::to_string(i + 1);
}

std::string runtimeName(size_t i)
{
    return "MRTU_No.1_Tank_AI.V" + std::to_string(i + 1);
}

// A gateway root (GATEWAY_ROOT) with /mnt/SD and RTU module 1 "Tank" whose
// first `count` variables are mapped to connection 1 of both exporters.
class GatewayRoot {
public:
    GatewayRoot(size_t count, const std::string& pgConnections, const std::string& mysqlConnections)
    {
        std::filesystem::create_directories(dir.file("mnt/SD"));
        std::string variables, gandry, ferrun;
        for (size_t i = 0; i < count; ++i) {
            const std::string key = "\"" + variableKey(i) + "\"";
            const std::string comma = i ? ", " : "";
            variables += comma + key + ": {\"VariableName\": \"V" + std::to_string(i + 1) + "\"}";
            gandry += comma + key + ": {\"DatabaseIndex\": 1, \"DatabaseRecord\": true}";
            ferrun += comma + key + ": {\"DatabaseIndex\": \"1\", \"DatabaseRecord\": true}";
        }
        const std::string root = "app/Web/public/File/";
        dir.write(root + "RTU_Module/Module.json", R"({"COM2": {"1": {"ModuleName": "Tank"}}})");
        dir.write(root + "RTU_Module/RtuVariable.json", "{\"1\": {" + variables + "}}");
        dir.write(root + "RTU_Module/RtuGandryVariable.json", "{\"1\": {" + gandry + "}}");
        dir.write(root + "RTU_Module/RtuFerrunConnectionVariable.json", "{\"1\": {" + ferrun + "}}");
        dir.write(root + "IoT_Platform/PostgreSQLConnection.json", pgConnections);
        dir.write(root + "IoT_Platform/MysqlConnection.json", mysqlConnections);
        ::unsetenv("MySQLClientFileRootDirectory");
        ::unsetenv("RemoteDatabaseFileRootDirectory");
        ::setenv("GATEWAY_ROOT", dir.path().c_str(), 1);
    }
    ~GatewayRoot() { ::unsetenv("GATEWAY_ROOT"); }
    testsupport::TempDir dir;
};

// One exporter against one server: what the run needs to know of both.
struct Target {
    std::string name;
    std::string table;                                // as named in SQL
    std::string stamp;                                // a row's time stamp "YYYY-MM-DD HH:MM:SS" in SQL
    std::function<std::string(const std::string&)> ask;  // first value of a query; empty when it fails
    std::function<void()> stopServer, startServer;
    std::function<void()> startExporter, stopExporter;

    long long number(const std::string& sql) const
    {
        const std::string value = ask(sql);
        return value.empty() ? -1 : std::atoll(value.c_str());
    }
    long long rows() const { return number("SELECT COUNT(*) FROM " + table); }
};

std::string pgValue(const testsupport::PostgresServer& server, const std::string& sql)
{
    PGconn* connection = PQconnectdb(server.connectionString("plant").c_str());
    std::string value;
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult* result = PQexec(connection, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 && !PQgetisnull(result, 0, 0))
            value = PQgetvalue(result, 0, 0);
        PQclear(result);
    }
    PQfinish(connection);
    return value;
}

std::string mariaValue(const testsupport::MariaDbServer& server, const std::string& sql)
{
    try {
        std::string value = server.query(sql);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        return value == "NULL" ? std::string() : value;
    } catch (const std::exception&) {
        return {};
    }
}

// Local time of a "YYYY-MM-DD HH:MM:SS" text; -1 when it is none.
std::time_t localTime(const std::string& text)
{
    std::tm fields{};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &fields))
        return -1;
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Runs one target with `count` variables a second.
void run(Target& target, size_t count, std::chrono::seconds steady, std::chrono::seconds outage)
{
    const long long perSecond = static_cast<long long>(count);
    std::printf("\n== %s, %zu variables a second (%zu rows/s produced)\n", target.name.c_str(), count, count);
    std::fflush(stdout);
    target.startExporter();
    if (!testsupport::waitFor([&] { return target.rows() > 0; }, std::chrono::seconds(120))) {
        std::printf("no row written within 120 s; skipped\n");
        target.stopExporter();
        return;
    }
    // Rows produced by now: one sample a second from the first one on (the
    // sample of the current second may still be on its way).
    const std::time_t first = localTime(target.ask("SELECT MIN(" + target.stamp + ") FROM " + target.table));
    const auto produced = [&] { return perSecond * (std::time(nullptr) - first + 1); };
    const auto backlog = [&] { return produced() - std::max(target.rows(), 0LL); };

    const auto steadyStart = Clock::now();
    const long long rowsAtStart = target.rows();
    std::printf("%8s %12s %12s %10s\n", "t [s]", "written", "rows/s", "backlog");
    long long previousRows = rowsAtStart;
    auto previous = steadyStart;
    while (Clock::now() - steadyStart < steady) {
        std::this_thread::sleep_for(kReportEvery);
        const auto now = Clock::now();
        const long long rows = target.rows();
        std::printf("%8.0f %12lld %12.0f %10lld\n", seconds(now - steadyStart), rows,
                    (rows - previousRows) / seconds(now - previous), produced() - rows);
        std::fflush(stdout);
        previousRows = rows;
        previous = now;
    }
    const auto steadyEnd = Clock::now();
    const long long rowsAtEnd = target.rows();
    std::printf("steady %.0f s: written %.0f rows/s, produced %lld rows/s, backlog %lld rows\n",
                seconds(steadyEnd - steadyStart), (rowsAtEnd - rowsAtStart) / seconds(steadyEnd - steadyStart),
                perSecond, produced() - rowsAtEnd);
    std::fflush(stdout);

    target.stopServer();
    std::this_thread::sleep_for(outage);
    target.startServer();
    const auto back = Clock::now();
    const long long backlogAtRestart = backlog();
    // Caught up: at most the current second's sample still on its way.
    const bool drained = testsupport::waitFor([&] { return backlog() <= perSecond; }, kDrainLimit);
    const double took = seconds(Clock::now() - back);
    if (drained)
        std::printf("outage %lld s: backlog %lld rows at restart, drained in %.1f s (%.0f rows/s written meanwhile)\n",
                    static_cast<long long>(outage.count()), backlogAtRestart, took,
                    (static_cast<double>(backlogAtRestart) + perSecond * took) / took);
    else
        std::printf("outage %lld s: backlog %lld rows at restart, NOT drained after %.0f s (backlog %lld)\n",
                    static_cast<long long>(outage.count()), backlogAtRestart, took, backlog());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    target.stopExporter();

    // Every second from the first to the last sampled one holds all its rows
    // (the last one may have been cut short by the stop).
    const std::string last = target.ask("SELECT MAX(" + target.stamp + ") FROM " + target.table);
    const long long sampled = target.number("SELECT COUNT(DISTINCT " + target.stamp + ") FROM " + target.table);
    const long long shortSeconds = target.number(
        "SELECT COUNT(*) FROM (SELECT " + target.stamp + " AS s, COUNT(*) AS c FROM " + target.table + " GROUP BY " +
        target.stamp + ") g WHERE c <> " + std::to_string(count) + " AND s < '" + last + "'");
    std::printf("%lld rows in %lld sampled seconds; seconds without a sample: %lld; seconds short of rows: %lld\n",
                target.rows(), sampled, static_cast<long long>(localTime(last) - first + 1) - sampled, shortSeconds);
    std::fflush(stdout);
}

void runPostgreSQL(size_t count, std::chrono::seconds steady, std::chrono::seconds outage)
{
    testsupport::PostgresServer server;
    const std::string connections = R"({"1": {"Enable": true, "Host": "127.0.0.1", "Port": )" +
                                    std::to_string(server.port()) + R"(, "Username": "postgres", "Password": ")" +
                                    server.password() + R"(", "Database": "plant", "Table": "samples",
        "Layout": "Vertical", "IntervalSeconds": 1, "DatabaseMode": "Cycle", "SaveData": true}})";
    GatewayRoot root(count, connections, "{}");
    std::unique_ptr<gandry::PostgreSQLPluginMain> plugin;
    Target target{"PostgreSQL",
                  "samples",
                  "\"DateTime\"",
                  [&](const std::string& sql) { return pgValue(server, sql); },
                  [&] { server.stop(); },
                  [&] { server.start(); },
                  [&] {
                      plugin = std::make_unique<gandry::PostgreSQLPluginMain>();
                      plugin->RunThread().join();
                  },
                  [&] { plugin.reset(); }};
    run(target, count, steady, outage);
}

void runMariaDb(size_t count, std::chrono::seconds steady, std::chrono::seconds outage)
{
    testsupport::MariaDbServer server;
    const std::string connections = R"({"1": {"Enable": true, "IP": "127.0.0.1", "Port": ")" +
                                    std::to_string(server.port()) + R"(", "Account": ")" + server.user() +
                                    R"(", "Password": ")" + server.password() + R"(", "DatabaseName": "plant",
        "TableName": "samples", "Layout": "Vertical", "IntervalSeconds": 1, "DatabaseMode": "Cycle", "SaveData": true}})";
    GatewayRoot root(count, "{}", connections);
    std::unique_ptr<ferrun::PluginMain> plugin;
    std::thread running;
    Target target{"MariaDB",
                  "plant.samples",
                  "CONCAT(Date, ' ', Time)",
                  [&](const std::string& sql) { return mariaValue(server, sql); },
                  [&] { server.stop(); },
                  [&] { server.start(); },
                  [&] {
                      plugin = std::make_unique<ferrun::PluginMain>();
                      running = plugin->RunThread();
                  },
                  [&] {
                      std::thread stopping = plugin->StopThread();
                      if (stopping.joinable())
                          stopping.join();
                      running.join();
                      plugin.reset();
                  }};
    run(target, count, steady, outage);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::chrono::seconds steady(argc > 1 ? std::atoi(argv[1]) : 60);
    const std::chrono::seconds outage(argc > 2 ? std::atoi(argv[2]) : 60);

    std::vector<testsupport::TestVariable> variables;
    for (size_t i = 0; i < kMostVariables; ++i)
        variables.push_back({runtimeName(i), 11, 2, std::to_string(i) + ".5"});
    testsupport::VariableServiceEnvironment service(variables);
    service.SetUp();

    for (size_t count : {size_t(1000), size_t(10000)}) {
        runPostgreSQL(count, steady, outage);
        runMariaDb(count, steady, outage);
    }
    service.TearDown();
    return 0;
}
