// The collection of exported variables and the configuration built from it.
#include "legacy/DatabaseJson.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using legacy::DatabaseJson;
using legacy::LegacyExporter;
using nlohmann::json;

namespace {

// Gives a test its own temporary directory filled with module and variable files for the RTU,
// MQTT, register and ASCII kinds. Mapping files and connection files are left out on purpose: they
// decide what is exported, so a test writes the ones it needs.
class MonitorCollection : public ::testing::Test {
protected:
    // Both roots point at the same directory. They are set here because the tests create their
    // DatabaseJson in the body, after this constructor has run.
    MonitorCollection()
    {
        ::setenv("MySQLClientFileRootDirectory", dir.path().c_str(), 1);
        ::setenv("RemoteDatabaseFileRootDirectory", dir.path().c_str(), 1);
        // RTU module 1 "B" on COM2; module 2 is in no member of Module.json.
        dir.write("RTU_Module/Module.json", R"({"COM1": {"7": {"ModuleName": "Other"}}, "COM2": {"1": {"ModuleName": "B"}}})");
        // A key has the form group-type-number, so "AI-Float-1" carries group AI and type Float.
        // "V" is used in modules 1 and 2, where only the module part of the runtime name tells the
        // two apart.
        dir.write("RTU_Module/RtuVariable.json", R"({
            "1": {"AI-Float-1": {"VariableName": "V"}, "DI-Bool-1": {"VariableName": "D"},
                  "AO-Long-2": {"VariableName": "W"}},
            "2": {"DI-Bool-1": {"VariableName": "V"}},
            "10": {"DI-Bool-1": {"VariableName": "T"}}})");
        // One entry for each outcome: the AI one is scaled, the DI one asks for scaling but its
        // group does not get it, and the AO one has it switched off.
        dir.write("RTU_Module/RtuScalingVariable.json",
                  R"({"1": {"AI-Float-1": {"TransformScaling": true, "ScaleVariableName": "S"},
                           "DI-Bool-1": {"TransformScaling": true, "ScaleVariableName": "X"},
                           "AO-Long-2": {"TransformScaling": false, "ScaleVariableName": "Y"}}})");
        dir.write("MQTT_Module/Module.json", R"({"Broker": {"1": {"ModuleName": "Q"}}})");
        dir.write("MQTT_Module/MqttVariable.json", R"({"1": {"AI-Float-1": {"VariableName": "M"}}})");
        dir.write("Register_Module/Module.json", "{}");
        // Module 4 is missing from the register kind's empty Module.json, and R-Int-2 exists
        // without a VariableName. These are two different gaps: the first still yields a name, the
        // second does not.
        dir.write("Register_Module/RegisterVariable.json",
                  R"({"4": {"R-Int-1": {"VariableName": "Reg"}, "R-Int-2": {}}})");
        dir.write("ASCII_Module/Module.json", R"({"COM3": {"1": {"ModuleName": "A"}}})");
        dir.write("ASCII_Module/AsciiVariable.json", R"({"1": {"AI-Float-1": {"VariableName": "Asc"}}})");
    }
    // The environment belongs to the whole process, so values left set would lead later tests to
    // this test's directory.
    ~MonitorCollection() override
    {
        ::unsetenv("MySQLClientFileRootDirectory");
        ::unsetenv("RemoteDatabaseFileRootDirectory");
    }

    // The RTU mapping read by a default-constructed DatabaseJson; the MS SQL reader takes its
    // mapping from another file.
    void mapRtu(const std::string& mapping) { dir.write("RTU_Module/RtuFerrunConnectionVariable.json", mapping); }
    void connections(const std::string& text) { dir.write("IoT_Platform/MysqlConnection.json", text); }

    // As a member it is constructed before the constructor body runs, which already writes into
    // it.
    testsupport::TempDir dir;
};

// A name is built from prefix, module number, module name, group and variable name: "MRTU", "1"
// and "AI-Float-1" give "MRTU_No.1_B_AI.V". A missing part is left empty and its separators stay,
// except that the register kind writes "UnknownModule" for a missing module and "Internal" in
// place of its prefix.
TEST_F(MonitorCollection, RuntimeNamesFollowTheModuleFiles)
{
    // The table below holds pointers to these three sets, so they have to be locals that outlive
    // the loop.
    const legacy::ModuleFileSet rtu = DatabaseJson().GetRtuJsonFile();
    const legacy::ModuleFileSet mqtt = DatabaseJson().GetMqttJsonFile();
    const legacy::ModuleFileSet reg = DatabaseJson().GetRegisterJsonFile();
    // `scaling` is what the caller asks for, `scaled` whether the scaled name was really given.
    // They differ wherever scaling is asked for but the group, the TransformScaling flag or a
    // missing scaling file rules it out.
    struct Case {
        const legacy::ModuleFileSet* files;
        const char *prefix, *module, *key;
        bool scaling;
        std::string name;
        bool scaled;
    } cases[] = {
        {&rtu, "MRTU", "1", "AI-Float-1", true, "MRTU_No.1_B_AI_Scale.S", true},
        {&rtu, "MRTU", "1", "AI-Float-1", false, "MRTU_No.1_B_AI.V", false},
        {&rtu, "MRTU", "1", "DI-Bool-1", true, "MRTU_No.1_B_DI.D", false},       // scaled form is for AI/AO only
        {&rtu, "MRTU", "1", "AO-Long-2", true, "MRTU_No.1_B_AO.W", false},       // not transforming
        {&rtu, "MRTU", "2", "DI-Bool-1", false, "MRTU_No.2__DI.V", false},       // module not in Module.json
        {&rtu, "MRTU", "1", "AI-Float-9", false, "MRTU_No.1_B_AI.", false},      // variable not in the variable file
        {&rtu, "MRTU", "1", "-Float-9", false, "MRTU_No.1_B_.", false},          // empty group
        {&mqtt, "MQTT", "1", "AI-Float-1", true, "MQTT_No.1_Q_AI.M", false},     // MQTT has no scaling file
        {&reg, "MRegister", "4", "R-Int-1", false, "Internal_No.4_UnknownModule.Reg", false},
        {&reg, "MRegister", "4", "R-Int-2", false, "", false},                   // no VariableName: dropped
    };
    for (const Case& c : cases) {
        const auto [name, scaled] =
            DatabaseJson::GetSingleRuntimeVariableName(*c.files, c.prefix, c.module, c.key, c.scaling);
        EXPECT_EQ(name, c.name) << c.prefix << " " << c.module << " " << c.key;
        EXPECT_EQ(scaled, c.scaled) << c.name;
    }
}

// DatabaseIndex may be a number or a text with a leading number. Module 2 names connection 2,
// which is offered, yet it adds nothing because its DatabaseRecord is false.
TEST_F(MonitorCollection, MappingEntriesSelectConnectionsByNumber)
{
    mapRtu(R"({
        "1": {"AI-Float-1": {"DatabaseRecord": true, "DatabaseIndex": "02", "ColumnAlias": "level"},
              "DI-Bool-1": {"DatabaseRecord": true, "DatabaseIndex": 3},
              "AO-Long-2": {"DatabaseRecord": true, "DatabaseIndex": "abc"}},
        "2": {"DI-Bool-1": {"DatabaseRecord": false, "DatabaseIndex": "2"}},
        "10": {"DI-Bool-1": {"DatabaseRecord": true, "DatabaseIndex": " 3x"}}})");
    // The pairs give a connection number and whether that connection wants scaled values.
    // Connection 2 does, so its AI variable comes back as "AI_Scale.S" and not as "AI.V".
    const legacy::MonitorCollection collection =
        DatabaseJson().GetNeedMonitorVariableName("MRTU", {{"2", true}, {"3", false}});
    // Key order: "1" before "10"; "02" selects connection 2, " 3x" connection 3, "abc" nothing.
    EXPECT_EQ(collection.at("DatabaseIndex"), (std::vector<std::string>{"2", "3", "3"}));
    // Names, types and DatabaseIndex run in parallel: the third name belongs to the third index,
    // connection 3. Module 10 is not in Module.json, hence the empty part in "No.10__DI".
    EXPECT_EQ(collection.at("RuntimeVariableName"),
              (std::vector<std::string>{"MRTU_No.1_B_AI_Scale.S", "MRTU_No.1_B_DI.D", "MRTU_No.10__DI.T"}));
    // Each element is the text of a small JSON object with one pair, its type taken from the
    // middle part of the key.
    EXPECT_EQ(collection.at("RuntimeVariableType"),
              (std::vector<std::string>{R"({"MRTU_No.1_B_AI_Scale.S":"Float"})", R"({"MRTU_No.1_B_DI.D":"Bool"})",
                                        R"({"MRTU_No.10__DI.T":"Bool"})"}));
    // Only variables with a ColumnAlias add an element, so this list is shorter than the others
    // and cannot be matched to them by position; the runtime name inside the element makes the
    // link.
    EXPECT_EQ(collection.at("RuntimeVariableAlias"),
              (std::vector<std::string>{R"({"MRTU_No.1_B_AI_Scale.S":"level"})"}));
}

// Of four connections only number 1 survives. Number 2 has the text "true" where a boolean is
// needed, number 3 is disabled, and number 4 is enabled but no variable is mapped to it.
TEST_F(MonitorCollection, ConfigurationKeepsEnabledConnectionsWithVariables)
{
    // AO-Long-2 goes to connection 2, so it disappears together with that connection.
    mapRtu(R"({"1": {"AI-Float-1": {"DatabaseRecord": true, "DatabaseIndex": 1, "ColumnAlias": "level"},
                     "DI-Bool-1": {"DatabaseRecord": true, "DatabaseIndex": "1"},
                     "AO-Long-2": {"DatabaseRecord": true, "DatabaseIndex": "2"}}})");
    // A well-formed mapping to the disabled connection 3: the MQTT variable must not show up under
    // another connection.
    dir.write("MQTT_Module/MqttFerrunVariable.json",
              R"({"1": {"AI-Float-1": {"DatabaseRecord": true, "DatabaseIndex": "3"}}})");
    dir.write("Register_Module/RegisterFerrunConnectionVariable.json",
              R"({"4": {"R-Int-1": {"DatabaseRecord": true, "DatabaseIndex": "1"}}})");
    // Not valid JSON: the ASCII kind contributes nothing, the rest stays.
    dir.write("ASCII_Module/AsciiVariable.json", "");
    dir.write("ASCII_Module/AsciiToRemoteDatabaseVariable.json",
              R"({"1": {"AI-Float-1": {"DatabaseRecord": true, "DatabaseIndex": "1"}}})");
    connections(R"({"1": {"Enable": true, "UseScalingValue": true, "TableName": "t"},
                    "2": {"Enable": "true"}, "3": {"Enable": false}, "4": {"Enable": true}})");

    const json result = DatabaseJson().GetAllNeedMonitorData();
    // Settings of the connection are kept, and missing ones are added with a default, here the
    // empty Layout and FallbackValue. The names form an array, so RTU before register is part of
    // the expectation, while types and aliases are merged into objects whose key order does not
    // matter. A variable without an alias gets its own runtime name as alias.
    const json expected = R"({"1": {"Enable": true, "UseScalingValue": true, "TableName": "t",
        "Layout": "", "FallbackValue": "",
        "RuntimeVariableName": ["MRTU_No.1_B_AI_Scale.S", "MRTU_No.1_B_DI.D", "Internal_No.4_UnknownModule.Reg"],
        "RuntimeVariableType": {"MRTU_No.1_B_AI_Scale.S": "Float", "MRTU_No.1_B_DI.D": "Bool",
                                "Internal_No.4_UnknownModule.Reg": "Int"},
        "RuntimeVariableAlias": {"MRTU_No.1_B_AI_Scale.S": "level", "MRTU_No.1_B_DI.D": "MRTU_No.1_B_DI.D",
                                 "Internal_No.4_UnknownModule.Reg": "Internal_No.4_UnknownModule.Reg"}}})"_json;
    EXPECT_EQ(result, expected) << result.dump(1);

    // The MS SQL exporter's reader: no aliases, no register kind.
    const json mssql = [&] {
        // Both files are written before the reader is created. The register mapping to connection
        // 1 from above is still in the directory and adds nothing to this result.
        dir.write("IoT_Platform/MsSqlConnection.json", R"({"1": {"Enable": true}})");
        dir.write("RTU_Module/RtuDalvrenVariable.json", R"({"1": {"DI-Bool-1": {"DatabaseRecord": true, "DatabaseIndex": "1"}}})");
        return DatabaseJson(LegacyExporter::MsSql).GetAllNeedMonitorData();
    }();
    // UseScalingValue is absent from the connection file and appears as false. There is no
    // RuntimeVariableAlias key at all, not an empty one.
    EXPECT_EQ(mssql, R"({"1": {"Enable": true, "Layout": "", "UseScalingValue": false, "FallbackValue": "",
        "RuntimeVariableName": ["MRTU_No.1_B_DI.D"], "RuntimeVariableType": {"MRTU_No.1_B_DI.D": "Bool"}}})"_json);
}

// The mapping is valid and selects connection 1, so the empty result can only come from the
// missing connection file. An empty object is expected, which does not compare equal to a JSON
// null.
TEST_F(MonitorCollection, MissingConnectionFileGivesNoConnection)
{
    mapRtu(R"({"1": {"DI-Bool-1": {"DatabaseRecord": true, "DatabaseIndex": "1"}}})");
    EXPECT_EQ(DatabaseJson().GetAllNeedMonitorData(), json::object());
}

}  // namespace
