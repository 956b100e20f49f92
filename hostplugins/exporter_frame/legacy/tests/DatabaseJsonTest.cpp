/*
 * Tests the root choice and the file loading of DatabaseJson against real files in a temporary
 * folder. A scoped helper changes the environment variables and restores them, so cases do not
 * affect each other. The fixture writes a mix of complete, missing and malformed files, and the
 * tests check which set keys survive for each exporter. The connection file is tested separately,
 * as are files nested too deeply.
 */
#include "legacy/DatabaseJson.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using legacy::DatabaseJson;
using legacy::LegacyExporter;
using legacy::ModuleFileSet;

namespace {

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // The old value is copied before apply runs, because the pointer from getenv may no
            // longer hold it once the variable is changed. A variable that was unset is saved as
            // nullopt, so it is removed again at the end and not left empty.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_)
            apply(name.c_str(), value);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value)
    {
        // Empty and unset are different states here: an empty text is really set, which the root
        // cases depend on.
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lists the keys in the set's own order; the expectations below are written in alphabetical order.
std::vector<std::string> keys(const ModuleFileSet& set)
{
    std::vector<std::string> out;
    for (const auto& entry : set)
        out.push_back(entry.first);
    return out;
}

TEST(LegacyDatabaseJson, ConfigurationRootFollowsTheEnvironment)
{
    const std::optional<std::string> unset;
    // The cases cover the precedence: MySQL prefers its own variable and skips empty ones, while
    // MS SQL ignores that variable and accepts an empty shared one as an empty root.
    struct Case {
        LegacyExporter exporter;
        std::optional<std::string> own, remote;
        std::string root;
    } cases[] = {
        {LegacyExporter::MySql, unset, unset, "/app/Web/public/File"},
        {LegacyExporter::MySql, std::string(""), std::string("/data"), "/data"},
        {LegacyExporter::MySql, std::string("/own"), std::string("/data"), "/own"},
        {LegacyExporter::MySql, std::string(""), std::string(""), "/app/Web/public/File"},
        {LegacyExporter::MsSql, std::string("/own"), unset, "/app/Web/public/File"},
        {LegacyExporter::MsSql, std::string("/own"), std::string(""), ""},
        {LegacyExporter::MsSql, unset, std::string("/data"), "/data"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop. The object under test must be created while it is in
        // force, because the constructor already reads the environment.
        ScopedEnv env{{"GATEWAY_ROOT", unset}, {"MySQLClientFileRootDirectory", c.own},
                      {"RemoteDatabaseFileRootDirectory", c.remote}};
        EXPECT_EQ(DatabaseJson(c.exporter).GetFileRootDirectory(), c.root)
            << (c.exporter == LegacyExporter::MySql ? "MySQL " : "MS SQL ") << c.own.value_or("<unset>") << " "
            << c.remote.value_or("<unset>");
    }
}

class LegacyDatabaseJsonFiles : public ::testing::Test {
protected:
    // Both variables lead to the same folder, so either exporter finds the files. The MySQL root
    // ends in "/", which also covers paths with a doubled slash.
    LegacyDatabaseJsonFiles()
        : env{{"MySQLClientFileRootDirectory", dir.path() + "/"}, {"RemoteDatabaseFileRootDirectory", dir.path()}}
    {
        // RTU: the variable file is missing; the later files keep their keys.
        dir.write("RTU_Module/Module.json", R"({"1":{"Name":"m"}})");
        dir.write("RTU_Module/RtuFerrunConnectionVariable.json", R"({"1":{"k":{"DatabaseRecord":true}}})");
        // Both exporters' mapping files exist with different content, so the test can tell which
        // one was loaded.
        dir.write("RTU_Module/RtuDalvrenVariable.json", R"({"dalvren":true})");
        dir.write("RTU_Module/RtuScalingVariable.json", "{}");
        // TCP: one malformed file empties the whole kind.
        dir.write("TCP_Module/Module.json", "{}");
        // The text breaks off after the colon, so the file opens but does not parse.
        dir.write("TCP_Module/TcpVariable.json", "{\"1\": ");
        dir.write("TCP_Module/TcpFerrunConnectionVariable.json", "{}");
        dir.write("ASCII_Module/Module.json", "{}");
        dir.write("ASCII_Module/AsciiVariable.json", "{}");
        dir.write("ASCII_Module/AsciiToRemoteDatabaseVariable.json", "{}");
        dir.write("MQTT_Module/Module.json", "{}");
        dir.write("MQTT_Module/MqttVariable.json", "{}");
        dir.write("MQTT_Module/MqttFerrunVariable.json", "{}");
        dir.write("Register_Module/Module.json", "{}");
        // An array is valid JSON, so loading accepts it; the loader does not check the type of a
        // document.
        dir.write("Register_Module/RegisterVariable.json", "[]");
        dir.write("Register_Module/RegisterFerrunConnectionVariable.json", "{}");
    }

    // Must stay ahead of env: members are initialized in declaration order, and env needs the
    // folder's path. On destruction the environment is restored before the folder object goes.
    testsupport::TempDir dir;
    ScopedEnv env;
};

TEST_F(LegacyDatabaseJsonFiles, LoadsEachModuleKindWithTheExportersMappingFile)
{
    DatabaseJson mysql(LegacyExporter::MySql);
    ModuleFileSet rtu = mysql.GetModuleJsonFile("MRTU");
    // "Variable" is absent while the files after it keep their keys, which shows that keys follow
    // the position in the list.
    EXPECT_EQ(keys(rtu), (std::vector<std::string>{"DatabaseRecord", "Module", "ScalingVariable"}));
    EXPECT_TRUE(rtu.at("DatabaseRecord")["1"]["k"]["DatabaseRecord"].get<bool>());
    EXPECT_TRUE(mysql.GetModuleJsonFile("MTCP").empty());
    const std::vector<std::string> complete{"DatabaseRecord", "Module", "Variable"};
    EXPECT_EQ(keys(mysql.GetModuleJsonFile("MASCII")), complete);
    EXPECT_EQ(keys(mysql.GetModuleJsonFile("MQTT")), complete);
    EXPECT_TRUE(mysql.GetModuleJsonFile("MRegister").at("Variable").is_array());
    // The prefix must match exactly: "MRTU" is a kind, "RTU" is not and gives an empty set.
    EXPECT_TRUE(mysql.GetModuleJsonFile("RTU").empty());

    DatabaseJson mssql(LegacyExporter::MsSql);
    EXPECT_TRUE(mssql.GetModuleJsonFile("MRTU").at("DatabaseRecord")["dalvren"].get<bool>());
    // The fixture has no MS SQL mapping file for MQTT, so that key is left out and the other two
    // remain.
    EXPECT_EQ(keys(mssql.GetModuleJsonFile("MQTT")), (std::vector<std::string>{"Module", "Variable"}));
    EXPECT_TRUE(mssql.GetModuleJsonFile("MRegister").empty());
}

TEST_F(LegacyDatabaseJsonFiles, ConnectionFileIsNullUnlessItHoldsAnObject)
{
    DatabaseJson mysql(LegacyExporter::MySql);
    DatabaseJson mssql(LegacyExporter::MsSql);
    EXPECT_TRUE(mysql.GetRemoteDatabaseJsonFile().is_null()) << "missing";
    dir.write("IoT_Platform/MysqlConnection.json", R"({"1":{"Enable":true,"IP":"127.0.0.1"}})");
    // The same object returned null before the file was written, so the file is read anew on each
    // call.
    EXPECT_EQ(mysql.GetRemoteDatabaseJsonFile()["1"]["IP"], "127.0.0.1");
    EXPECT_TRUE(mssql.GetRemoteDatabaseJsonFile().is_null()) << "the MS SQL exporter has its own file";
    dir.write("IoT_Platform/MsSqlConnection.json", R"({"2":{"ServerName":"db"}})");
    EXPECT_EQ(mssql.GetRemoteDatabaseJsonFile()["2"]["ServerName"], "db");

    // The first two contents fail to parse. The array and the text parse well but are no objects,
    // and the result must be null all the same.
    for (const char* content : {"{\"1\": {", "", "[{\"Enable\":true}]", "\"text\""}) {
        dir.write("IoT_Platform/MysqlConnection.json", content);
        EXPECT_TRUE(mysql.GetRemoteDatabaseJsonFile().is_null()) << content;
    }
}

// Mapping and connection files nested deeper than the bound are refused
// with a message, like a file that does not parse.
TEST_F(LegacyDatabaseJsonFiles, FilesNestedTooDeepAreRefused)
{
    // The brackets are balanced, so the depth is the sole reason for refusing the file.
    const std::string deep = "{\"1\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    dir.write("MQTT_Module/MqttFerrunVariable.json", deep);
    dir.write("IoT_Platform/MysqlConnection.json", deep);
    DatabaseJson mysql(LegacyExporter::MySql);
    // Capturing has to start before the two reads, since their messages go to standard error as
    // they happen.
    testing::internal::CaptureStderr();
    // One refused mapping file empties the whole kind, although its module and variable files are
    // valid.
    EXPECT_TRUE(mysql.GetModuleJsonFile("MQTT").empty());
    EXPECT_TRUE(mysql.GetRemoteDatabaseJsonFile().is_null());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("MqttFerrunVariable.json: nested deeper than 64 levels; file refused"), std::string::npos) << said;
    EXPECT_NE(said.find("MysqlConnection.json: nested deeper than 64 levels; file refused"), std::string::npos) << said;
}

}  // namespace
