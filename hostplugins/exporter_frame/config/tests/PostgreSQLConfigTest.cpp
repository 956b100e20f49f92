/*
 * Checks how module folders, connection files and mappings become runtime names, column types and
 * point lists for PostgreSQL. The fixture writes the module files before each test; a test adds
 * connection and mapping files where it needs them and then calls load, which reads, parses and
 * builds in that order. Names and types can be asked for directly, and the point lists are made
 * from the same rules. Some tests parse mapping documents without any file, to see what is kept
 * after an error.
 */
#include "exporter_config/PostgreSQLConfig.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

using exporter::PostgreSQLConfig;
using testsupport::TempDir;

namespace {

// A configuration root with one RTU module (2, "Boiler"), one TCP module
// (1, "Pump") and one MQTT module (5, "Cloud").
class ConfigRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Module 4 has an entry but no "ModuleName", which must be treated like an unknown module.
        root.write("RTU_Module/Module.json", R"({"COM2": {"2": {"ModuleName": "Boiler"}}, "COM3": {"4": {"Other": 1}}})");
        // DI-Bool-1 has a number as its name and so cannot be resolved. Counter has no type word
        // in its key and takes its type from "VariableType".
        root.write("RTU_Module/RtuVariable.json", R"({"2": {
            "AI-Float-1": {"VariableName": "Temp"},
            "AI-Float-2": {"VariableName": "Level"},
            "DI-Bool-1": {"VariableName": 5},
            "Counter": {"VariableName": "Count", "VariableType": "Long"}}})");
        // Four cases: scaled with a name, not scaled despite a name, scaled without a name, and a
        // flag of the wrong type.
        root.write("RTU_Module/RtuScalingVariable.json", R"({"2": {
            "AI-Float-1": {"TransformScaling": true, "ScaleVariableName": "TempC"},
            "AI-Float-2": {"TransformScaling": false, "ScaleVariableName": "LevelM"},
            "Counter": {"TransformScaling": true},
            "DI-Bool-1": {"TransformScaling": "yes", "ScaleVariableName": "X"}}})");
        root.write("TCP_Module/Module.json", R"({"eth0": {"1": {"ModuleName": "Pump"}}})");
        root.write("TCP_Module/TcpVariable.json", R"({"1": {"AO-Short-1": {"VariableName": "Speed"}}})");
        root.write("MQTT_Module/Module.json", R"({"broker": {"5": {"ModuleName": "Cloud"}}})");
        root.write("MQTT_Module/MqttVariable.json", R"({"5": {"Topic": {"VariableName": "Reading", "VariableType": "Double"}}})");
        // This file marks the topic as scaled on purpose, to show that it has no effect for MQTT.
        root.write("MQTT_Module/MqttScalingVariable.json", R"({"5": {"Topic": {"TransformScaling": true, "ScaleVariableName": "S"}}})");
    }

    // Write further files before calling this, as later changes on disk are not part of the
    // returned configuration. The connections must be parsed before the points are built, because
    // a point is listed only for a connection that exists and its name depends on that
    // connection's scaling flag.
    PostgreSQLConfig load()
    {
        PostgreSQLConfig config;
        EXPECT_TRUE(config.LoadFromPath(root.path()));
        config.ParseConnectionsFromLoaded();
        config.BuildPointsByConnection();
        return config;
    }

    TempDir root;
};

}  // namespace

TEST_F(ConfigRoot, RebuildsRuntimeNames)
{
    const PostgreSQLConfig config = load();
    using R = PostgreSQLConfig::NameResult;
    // The name is put together from the kind's prefix, module number, module name, the key up to
    // its first dash and the variable name: Rtu, 2, Boiler, AI and Temp.
    EXPECT_EQ(config.GetRealNameFor("Rtu", "2", "AI-Float-1"), R("MRTU_No.2_Boiler_AI.Temp", true));
    // Key missing from the variable file: the key is the variable name.
    EXPECT_EQ(config.GetRealNameFor("Rtu", "2", "DO-Bool-9"), R("MRTU_No.2_Boiler_DO.DO-Bool-9", true));
    // Module number in no link of the module file, or without "ModuleName".
    EXPECT_EQ(config.GetRealNameFor("Rtu", "7", "AI-Float-1"), R("MRTU_No.7_UnknownModule_AI.AI-Float-1", true));
    EXPECT_EQ(config.GetRealNameFor("Rtu", "4", "X"), R("MRTU_No.4_UnknownModule_X.X", true));
    // A "VariableName" that is not text: not found.
    EXPECT_EQ(config.GetRealNameFor("Rtu", "2", "DI-Bool-1"), R("", false));
    EXPECT_EQ(config.GetRealNameFor("Tcp", "1", "AO-Short-1"), R("MTCP_No.1_Pump_AO.Speed", true));
    EXPECT_EQ(config.GetRealNameFor("Mqtt", "5", "Topic"), R("MQTT_No.5_Cloud_Topic.Reading", true));
    // Folders this exporter does not read.
    EXPECT_EQ(config.GetRealNameFor("Register", "1", "X"), R("", false));
    EXPECT_EQ(config.GetRealNameFor("Ascii", "1", "X"), R("", false));

    // The scaled name differs in two places: "_Scale" follows the group, and the scale name
    // replaces the variable name.
    EXPECT_EQ(config.GetScalingNameFor("Rtu", "2", "AI-Float-1"), R("MRTU_No.2_Boiler_AI_Scale.TempC", true));
    // Counter is scaled but has no scale name. This method reports that as not found; falling back
    // to the plain name is left to ResolveVariableNameForPoint.
    EXPECT_EQ(config.GetScalingNameFor("Rtu", "2", "Counter"), R("", false));
}

TEST_F(ConfigRoot, ScalingDecidesNameAndType)
{
    const PostgreSQLConfig config = load();
    struct Case {
        const char* kind;
        int module;
        const char* key;
        bool useScaling;
        const char* name;
        const char* type;
    };
    // A scaled variable has type Float whatever its own type is, so Counter changes from Long to
    // Float with the flag. Unscaled, AO-Short-1 gets Short from its key, Counter gets Long from
    // the variable file, and a key with neither source gets Text.
    const Case cases[] = {
        {"Rtu", 2, "AI-Float-1", true, "MRTU_No.2_Boiler_AI_Scale.TempC", "Float"},
        {"Rtu", 2, "AI-Float-1", false, "MRTU_No.2_Boiler_AI.Temp", "Float"},
        // TransformScaling false: plain name even with a scale name.
        {"Rtu", 2, "AI-Float-2", true, "MRTU_No.2_Boiler_AI.Level", "Float"},
        // Scaled but without "ScaleVariableName": plain name, scaled type.
        {"Rtu", 2, "Counter", true, "MRTU_No.2_Boiler_Counter.Count", "Float"},
        {"Rtu", 2, "Counter", false, "MRTU_No.2_Boiler_Counter.Count", "Long"},
        // MQTT folders are never scaled, whatever their files say.
        {"Mqtt", 5, "Topic", true, "MQTT_No.5_Cloud_Topic.Reading", "Double"},
        {"Tcp", 1, "AO-Short-1", true, "MTCP_No.1_Pump_AO.Speed", "Short"},
        {"Tcp", 1, "Missing", false, "MTCP_No.1_Pump_Missing.Missing", "Text"},
    };
    // The name takes the scaling flag from the connection, the type takes it as an argument. Both
    // must get the same value, or name and type would describe different variables.
    for (const auto& c : cases) {
        PostgreSQLConfig::PostgreSQLConnection connection;
        connection.UseScalingValue = c.useScaling;
        PostgreSQLConfig::MappingInfo mapping;
        mapping.Kind = c.kind;
        mapping.ModuleNumber = c.module;
        mapping.VariableKey = c.key;
        EXPECT_EQ(config.ResolveVariableNameForPoint(connection, mapping).first, c.name) << c.key;
        EXPECT_EQ(config.GetVariableType(c.kind, std::to_string(c.module), c.key, c.useScaling), c.type) << c.key;
    }
    // A "TransformScaling" of the wrong type counts as not scaled.
    EXPECT_FALSE(config.IsVariableScalingUsed("Rtu", "2", "DI-Bool-1"));
    // The key contains "Bool", but the kind is not one that is read here, so the type falls back
    // to Text.
    EXPECT_EQ(config.GetVariableType("Register", "1", "A-Bool-1", false), "Text");
}

TEST_F(ConfigRoot, ReadsConnectionsInKeyOrderWithDefaultsAndTypeRules)
{
    // "y" is dropped because its value is not an object. "x" is kept although its key is not a
    // number.
    root.write("IoT_Platform/PostgreSQLConnection.json", R"({
        "2": {"Host": "db", "Port": 5433.9, "Enable": true, "SaveData": true, "IntervalSeconds": 60,
              "Layout": "Vertical", "Deadband": 0.5, "Username": "u", "Password": "p", "Database": "d", "Table": "t",
              "DatabaseMode": "DataChange", "UseScalingValue": true, "DateTimeFormat": "yyyy-MM-dd,HH:mm:ss",
              "IdentificationName": "line"},
        "10": {"Port": null, "Enable": "true", "IntervalSeconds": "60", "Host": 7},
        "x": {"Port": 6000},
        "y": "not an object",
        "3": {"Port": "abc"}})");
    const PostgreSQLConfig config = load();
    const auto& connections = config.GetConnections();
    // Stops the test on a wrong count, since the lines below index the list.
    ASSERT_EQ(connections.size(), 4u);
    // Connections keep the text order of the JSON keys, "10" before "2" before "3", so a position
    // in the list says nothing about the number.
    EXPECT_EQ(connections[0].Number, 10);
    EXPECT_EQ(connections[1].Number, 2);
    EXPECT_EQ(connections[2].Number, 3);
    // A key that is not a number gives -1, which mappings without an index also use.
    EXPECT_EQ(connections[3].Number, -1);

    const auto& full = connections[1];
    EXPECT_EQ(full.Host, "db");
    // A numeric port loses its fraction and becomes text: 5433.9 gives "5433".
    EXPECT_EQ(full.Port, "5433");
    EXPECT_TRUE(full.Enable);
    EXPECT_TRUE(full.SaveData);
    EXPECT_EQ(full.IntervalSeconds, 60);
    EXPECT_EQ(full.Layout, "Vertical");
    EXPECT_DOUBLE_EQ(full.Deadband, 0.5);
    EXPECT_EQ(full.DatabaseMode, "DataChange");
    EXPECT_TRUE(full.UseScalingValue);
    EXPECT_EQ(full.DateTimeFormat, "yyyy-MM-dd,HH:mm:ss");
    EXPECT_EQ(full.IdentificationName, "line");

    // Values of the wrong type keep their defaults.
    const auto& defaults = connections[0];
    EXPECT_EQ(defaults.Port, "5432");
    EXPECT_FALSE(defaults.Enable);
    // The text "60" is not taken as a number here, so the default of 300 seconds stays.
    EXPECT_EQ(defaults.IntervalSeconds, 300);
    EXPECT_EQ(defaults.Host, "");
    EXPECT_EQ(defaults.DatabaseMode, "Cycle-Time Alignment");
    EXPECT_EQ(defaults.DateTimeFormat, "yyyy-MM-dd HH:mm:ss");
    // Any text is accepted as a port; whether it is a number is not checked at this point.
    EXPECT_EQ(connections[2].Port, "abc");
    EXPECT_EQ(connections[3].Port, "6000");
}

TEST_F(ConfigRoot, MissingOrMalformedConnectionFileLeavesNoConnections)
{
    // The null pointer stands for no file and must come first: the root is shared by all rounds,
    // so a file written in one is still there in the next. The cast gives the list one element
    // type, without which it would not compile.
    for (const char* content : {static_cast<const char*>(nullptr), "{\"1\": {", "[1, 2]"}) {
        if (content)
            root.write("IoT_Platform/PostgreSQLConnection.json", content);
        const PostgreSQLConfig config = load();
        EXPECT_TRUE(config.GetConnections().empty());
        EXPECT_TRUE(config.GetPointsByConnection().empty());
        if (!content) {
            EXPECT_NE(config.GetError().find("Failed to load PostgreSQLConnection.json: file not open"), std::string::npos)
                << config.GetError();
        }
    }
}

TEST_F(ConfigRoot, BuildsPointListsPerConnection)
{
    // Three connections: 1 with scaling, 3 without, and "x", which gets the number -1.
    root.write("IoT_Platform/PostgreSQLConnection.json", R"({"1": {"UseScalingValue": true}, "3": {}, "x": {}})");
    root.write("TCP_Module/TcpGandryVariable.json", R"({"1": {"AO-Short-1": {"DatabaseIndex": 1, "DatabaseRecord": true}}})");
    // AI-Float-2 is not recorded. BadIndex has a text that is not a number and ends up in none of
    // the lists, but it does not stop the entries after it, such as Counter.
    root.write("RTU_Module/RtuGandryVariable.json", R"({"2": {
        "AI-Float-1": {"DatabaseIndex": "1", "DatabaseRecord": true, "DatabaseType": "Float"},
        "AI-Float-2": {"DatabaseIndex": 1, "DatabaseRecord": false},
        "Counter": {"DatabaseIndex": 3, "DatabaseRecord": true, "ColumnAlias": "cnt"},
        "DI-Bool-1": {"DatabaseIndex": 3, "DatabaseRecord": true, "ColumnAlias": "flag"},
        "Unnamed-Bool-1": {"DatabaseIndex": 3, "DatabaseRecord": true},
        "NoIndex": {"DatabaseRecord": true, "ColumnAlias": "orphan"},
        "Unknown": {"DatabaseIndex": 9, "DatabaseRecord": true},
        "BadIndex": {"DatabaseIndex": "one", "DatabaseRecord": true}}})");
    root.write("MQTT_Module/MqttGandryVariable.json", R"({"5": {"Topic": {"DatabaseIndex": 3, "DatabaseRecord": true}}})");
    PostgreSQLConfig config = load();

    // Joins column, runtime name and type so that one comparison covers all three and the order.
    // It looks up with find, so a number without a list gives an empty result instead of an
    // exception.
    auto columns = [&](int number) {
        std::vector<std::string> result;
        const auto& points = config.GetPointsByConnection();
        const auto it = points.find(number);
        if (it != points.end())
            for (const auto& point : it->second)
                result.push_back(point.ColumnName + "|" + point.RuntimeName + "|" + point.TypeName);
        return result;
    };
    // RTU before TCP; the scaled name and type for a scaling connection.
    EXPECT_EQ(columns(1), (std::vector<std::string>{"MRTU_No.2_Boiler_AI_Scale.TempC|MRTU_No.2_Boiler_AI_Scale.TempC|Float",
                                                    "MTCP_No.1_Pump_AO.Speed|MTCP_No.1_Pump_AO.Speed|Short"}));
    // An alias whose variable name cannot be resolved keeps its column with
    // an empty runtime name; without an alias such an entry is dropped.
    EXPECT_EQ(columns(3), (std::vector<std::string>{"cnt|MRTU_No.2_Boiler_Counter.Count|Long", "flag||Bool",
                                                    "MRTU_No.2_Boiler_Unnamed.Unnamed-Bool-1|MRTU_No.2_Boiler_Unnamed.Unnamed-Bool-1|Bool",
                                                    "MQTT_No.5_Cloud_Topic.Reading|MQTT_No.5_Cloud_Topic.Reading|Double"}));
    // No "DatabaseIndex" gives -1, the connection whose key is not a number.
    EXPECT_EQ(columns(-1), (std::vector<std::string>{"orphan|MRTU_No.2_Boiler_NoIndex.NoIndex|Text"}));
    // No connection 9 exists, so the entry "Unknown" is dropped. The count below confirms that not
    // even an empty list was made for it.
    EXPECT_TRUE(columns(9).empty());
    EXPECT_EQ(config.GetPointsByConnection().size(), 3u);

    // Parsing the same documents again (as the plug-in start does) gives the same lists.
    const auto before = config.GetPointsByConnection().at(3).size();
    EXPECT_TRUE(config.ParseGlobalMappings(config.GetRtu().mapping, config.GetTcp().mapping, config.GetMqtt().mapping));
    EXPECT_EQ(config.GetPointsByConnection().at(3).size(), before);
}

TEST_F(ConfigRoot, MalformedMappingStopsThatDocumentOnly)
{
    PostgreSQLConfig config = load();
    PostgreSQLConfig::MappingTable table;
    // Module 2 has a text where a boolean is required. Module 3 would be accepted by itself, as a
    // missing "DatabaseRecord" is no error, so its absence from the table shows that parsing stops
    // at the first fault.
    const auto document = nlohmann::json::parse(R"({
        "1": {"A": {"DatabaseIndex": 1, "DatabaseRecord": true}},
        "2": {"B": {"DatabaseIndex": 1, "DatabaseRecord": "yes"}},
        "3": {"C": {"DatabaseIndex": 1}}})");
    EXPECT_FALSE(config.ParseGlobalMappingsFromJson(document, table, "Rtu"));
    // What was read before the fault stays in the table; the call does not undo it.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.at(1).at("A").DatabaseRecord);

    // One fault each: a module key that is not a number, an entry that is not an object, an alias
    // that is not text, and two documents that are not objects.
    for (const char* bad : {R"({"x": {}})", R"({"1": {"A": 5}})", R"({"1": {"A": {"ColumnAlias": 3}}})", "[1]", "7"}) {
        EXPECT_FALSE(config.ParseGlobalMappingsFromJson(nlohmann::json::parse(bad), table, "Rtu")) << bad;
        EXPECT_EQ(table.size(), 1u) << bad;
    }
    // Entries are added, not replaced wholesale.
    EXPECT_TRUE(config.ParseGlobalMappingsFromJson(nlohmann::json::parse(R"({"4": {"D": {"DatabaseIndex": ""}}})"), table, "Rtu"));
    // Module 4 joins module 1 from the first document, so callers who want a fresh table must pass
    // an empty one.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(4).at("D").DatabaseIndex, -1);
}
