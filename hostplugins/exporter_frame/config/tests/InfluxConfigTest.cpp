/*
 * Checks how a folder of JSON files becomes connections, point lists and error text. The tests
 * write files under a temporary root, load them and compare the result with fixed values. The load
 * helper runs the three steps in the order they depend on each other, while the scaling test stops
 * after the first step and asks for names directly. Each test has its own root, so no state passes
 * between them, but a file has to be written before the load that should read it.
 */
#include "exporter_config/InfluxConfig.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

using exporter::InfluxConfig;
using testsupport::TempDir;

namespace {

// The order of the three calls matters: connections are parsed from the documents that
// LoadFromPath read, and a point's name depends on whether its connection asks for scaled values.
// EXPECT_TRUE records a failed load without ending the test. An empty root still counts as loaded;
// what was missing is told by GetError.
InfluxConfig load(const TempDir& root)
{
    InfluxConfig config;
    EXPECT_TRUE(config.LoadFromPath(root.path()));
    config.ParseConnectionsFromLoaded();
    config.BuildPointsByConnection();
    return config;
}

// Call this before load, because that is when the file is read. A test that leaves it out covers
// the missing file.
void writeConnections(const TempDir& root, const std::string& json)
{
    root.write("IoT_Platform/InfluxDBConnection.json", json);
}

}  // namespace

TEST(InfluxConfig, ConnectionsAreReadByNumberWithTheirKeys)
{
    TempDir root;
    // At 129 characters this name is too long for a measurement, so connection 2 must end up
    // without it.
    const std::string longName(129, 'm');
    // The raw string keeps backslashes for the JSON parser, which halves them: connection 6 gets
    // plant with one backslash at its end, connection 8 gets a, one backslash, b and "#". The key
    // "x" is not a number and the value of "5" is not an object, so neither becomes a connection.
    writeConnections(root, R"({
        "10": {"Host": "db", "Port": 8086, "Token": "t", "Org": "o", "Bucket": "b", "Measurement": "plant",
               "IntervalSeconds": "15s", "Enable": true, "SaveData": true, "UseScalingValue": true,
               "DatabaseMode": "Cycle", "IdentificationName": "main"},
        "2": {"Port": true, "Measurement": ")" + longName + R"(", "IntervalSeconds": 7.9, "Enable": "true"},
        "x": {"Enable": true},
        "3": {"Port": "9999", "Measurement": "_internal", "IntervalSeconds": "x5"},
        "4": {"Measurement": "a,b", "IntervalSeconds": -3},
        "5": "not an object",
        "6": {"Measurement": "plant\\"}, "7": {"Measurement": "#plant"}, "8": {"Measurement": "a\\b#"}})");
    const InfluxConfig config = load(root);
    const auto& connections = config.GetConnections();

    std::vector<int> numbers;
    for (const auto& [number, connection] : connections)
        numbers.push_back(number);
    // The order is numeric, so 10 comes last; sorted as text it would come before 2.
    EXPECT_EQ(numbers, (std::vector<int>{2, 3, 4, 6, 7, 8, 10}));

    const auto& main = connections.at(10);
    EXPECT_EQ(main.Number, 10);
    // The file holds the number 8086; a numeric port is turned into text.
    EXPECT_EQ(main.Port, "8086");
    EXPECT_EQ(main.Measurement, "plant");
    // Leading digits of a text are enough: "15s" gives 15.
    EXPECT_EQ(main.IntervalSeconds, 15u);
    EXPECT_TRUE(main.Enable && main.SaveData && main.UseScalingValue);
    EXPECT_EQ(main.DatabaseMode, "Cycle");
    // The file has no version key, so this is the default.
    EXPECT_EQ(main.Version, "v2");
    EXPECT_EQ(main.IdentificationName, "main");

    // Values of the wrong type or shape keep the defaults.
    const auto& other = connections.at(2);
    EXPECT_EQ(other.Port, "");
    EXPECT_EQ(other.Measurement, "");
    // The fraction is cut off, not rounded: 7.9 gives 7.
    EXPECT_EQ(other.IntervalSeconds, 7u);
    EXPECT_FALSE(other.Enable);
    EXPECT_EQ(other.DatabaseMode, "Cycle-Time Alignment");
    EXPECT_EQ(connections.at(3).Port, "9999");
    // The name "_internal" is refused although it holds no character that would break a line.
    EXPECT_EQ(connections.at(3).Measurement, "");
    // "x5" does not start with a digit, so the 5 behind the letter is not picked up.
    EXPECT_EQ(connections.at(3).IntervalSeconds, 0u);
    // A comma separates the measurement from the tags in line protocol, and a name containing one
    // is refused.
    EXPECT_EQ(connections.at(4).Measurement, "");
    // The interval is unsigned, so -3 has to become 0; a plain conversion would wrap to a huge
    // number.
    EXPECT_EQ(connections.at(4).IntervalSeconds, 0u);
    // Names that cannot be written: a trailing backslash, a leading "#"
    // (the line would be a comment); a backslash or "#" within is written.
    EXPECT_EQ(connections.at(6).Measurement, "");
    EXPECT_EQ(connections.at(7).Measurement, "");
    EXPECT_EQ(connections.at(8).Measurement, "a\\b#");
}

TEST(InfluxConfig, MissingOrMalformedConnectionFileLeavesNoConnection)
{
    for (const char* text : {"", "{ not json", "[1, 2]"}) {
        // A new root in each round keeps the file of the round before from being read again.
        TempDir root;
        // An empty text writes no file, which makes that round the missing-file case.
        if (*text)
            writeConnections(root, text);
        const InfluxConfig config = load(root);
        EXPECT_TRUE(config.GetConnections().empty()) << text;
        EXPECT_TRUE(config.GetPointsByConnection().empty()) << text;
    }
    TempDir root;
    const InfluxConfig config = load(root);
    // The message carries the full path and the reason. Only a part of the error text is compared,
    // so other messages may stand around it.
    EXPECT_NE(config.GetError().find("InfluxDBConnection.json load/parse failed: " + root.path() +
                                     "/IoT_Platform/InfluxDBConnection.json -> file not open"),
              std::string::npos)
        << config.GetError();
}

// Module folders of four kinds feeding connection 1 (scaled) and 7 (not
// configured): names, field keys, tags, string flags and the order of the
// point list.
TEST(InfluxConfig, PointsFollowTheMappingsOfEachKind)
{
    TempDir root;
    writeConnections(root, R"({"1": {"Enable": true, "UseScalingValue": true}})");
    // Module 2 appears under two links. The name 7 under COM2 is not text, so the search goes on
    // and finds "Boiler" under COM3.
    root.write("RTU_Module/Module.json", R"({"COM2": {"2": {"ModuleName": 7}}, "COM3": {"2": {"ModuleName": "Boiler"}}})");
    root.write("RTU_Module/RtuVariable.json", R"({"2": {"AI-Float-1": {"VariableName": "Temp"},
        "AI-String-3": {"VariableName": "Label"}, "DI-Bool-1": {"VariableName": "Run"}}})");
    // DI-Bool-1 is marked as scaled but has no scale name, so its point keeps the plain name
    // ending in DI.Run.
    root.write("RTU_Module/RtuScalingVariable.json", R"({"2": {"AI-Float-1": {"TransformScaling": true, "ScaleVariableName": "TempC"},
        "DI-Bool-1": {"TransformScaling": true}}})");
    // The index may be a number or a text such as "1". AI-Float-9 is not recorded and the module
    // key "x" is not a number, so neither yields a point.
    root.write("RTU_Module/RtuMirelleVariable.json", R"({"2": {
        "AI-Float-1": {"DatabaseIndex": 1, "DatabaseRecord": true, "TagKey": "site", "TagValue": "_north"},
        "AI-String-3": {"DatabaseIndex": "1", "DatabaseRecord": true, "ColumnAlias": "label", "TagKey": "time", "TagValue": "x"},
        "DI-Bool-1": {"DatabaseIndex": 1, "DatabaseRecord": true, "TagKey": "a=b", "TagValue": "v"},
        "AI-Float-9": {"DatabaseIndex": 1, "DatabaseRecord": false}},
        "x": {"AI-Float-1": {"DatabaseIndex": 1, "DatabaseRecord": true}}})");
    root.write("TCP_Module/Module.json", R"({"eth0": {"1": {"ModuleName": "Pump"}}})");
    root.write("TCP_Module/TcpVariable.json", R"({"1": {"String-3": {"VariableName": "Speed"}}})");
    // AO-Short-1 goes to connection 7, which the connection file does not contain.
    root.write("TCP_Module/TcpMirelleVariable.json", R"({"1": {"String-3": {"DatabaseIndex": 1, "DatabaseRecord": true,
        "TagKey": "site", "TagValue": "a b"}, "AO-Short-1": {"DatabaseIndex": 7, "DatabaseRecord": true}}})");
    // The ASCII folder is complete and its entry is marked for recording on connection 1, yet no
    // point is expected from it: this exporter does not take points from that folder.
    root.write("ASCII_Module/Module.json", R"({"tty": {"1": {"ModuleName": "Scale"}}})");
    root.write("ASCII_Module/AsciiVariable.json", R"({"1": {"W": {"VariableName": "Weight"}}})");
    root.write("ASCII_Module/AsciiMirelleVariable.json", R"({"1": {"W": {"DatabaseIndex": 1, "DatabaseRecord": true}}})");
    root.write("MQTT_Module/Module.json", R"({"broker": {"5": {"ModuleName": "Cloud"}}})");
    root.write("MQTT_Module/MqttVariable.json", R"({"5": {}})");
    root.write("MQTT_Module/MqttMirelleVariable.json", R"({"5": {"Topic-String-1": {"DatabaseIndex": 1, "DatabaseRecord": true}}})");
    // Register modules stand at the top level of this file, without the link level ("COM2",
    // "eth0") that the other kinds have.
    root.write("Register_Module/Module.json", R"({"3": {"ModuleName": "Flags"}})");
    root.write("Register_Module/RegisterVariable.json", R"({"3": {"R-String-1": {"VariableName": "Mode"}}})");
    // R-Int-2 has no entry in the variable file. Register entries do not fall back to the key as
    // MQTT ones do, and the alias does not save the point either, so it is left out.
    root.write("Register_Module/RegisterMirelleVariable.json", R"({"3": {
        "R-String-1": {"DatabaseIndex": 1, "DatabaseRecord": true, "TagKey": "k", "TagValue": "v"},
        "R-Int-2": {"DatabaseIndex": 1, "DatabaseRecord": true, "ColumnAlias": "unresolvable"}}})");

    const InfluxConfig config = load(root);
    // One row for each point. Field and name differ only where a column alias replaces the field
    // key.
    struct Expected {
        const char* field;
        const char* name;
        const char* tagKey;
        const char* tagValue;
        bool isString;
    };
    // Kinds come in the order RTU, TCP, MQTT, Register. A tag key and its value are checked
    // separately: "time" and "a=b" are refused while "x" and "v" stay, and "a b" is refused while
    // "site" stays. Register points take over neither. The string flag follows the middle word of
    // the key: "Topic-String-1" has it, "String-3" has only a group and a number. For Register it
    // stays false even with "String" in the middle.
    const std::vector<Expected> expected = {
        {"MRTU_No.2_Boiler_AI_Scale.TempC", "MRTU_No.2_Boiler_AI_Scale.TempC", "site", "_north", false},
        {"label", "MRTU_No.2_Boiler_AI.Label", "", "x", true},
        {"MRTU_No.2_Boiler_DI.Run", "MRTU_No.2_Boiler_DI.Run", "", "v", false},
        {"MTCP_No.1_Pump_String.Speed", "MTCP_No.1_Pump_String.Speed", "site", "", false},
        {"MQTT_No.5_Cloud_Topic.Topic-String-1", "MQTT_No.5_Cloud_Topic.Topic-String-1", "", "", true},
        {"Internal_No.3_Flags.Mode", "Internal_No.3_Flags.Mode", "", "", false},
    };
    const auto& points = config.PointsFor(1);
    // This has to stop the test on a mismatch, because the loop indexes expected by the size of
    // points.
    ASSERT_EQ(points.size(), expected.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].DatabaseIndex, 1);
        EXPECT_EQ(points[i].FieldKey, expected[i].field) << i;
        EXPECT_EQ(points[i].RuntimeName, expected[i].name) << i;
        EXPECT_EQ(points[i].TagKey, expected[i].tagKey) << i;
        EXPECT_EQ(points[i].TagValue, expected[i].tagValue) << i;
        EXPECT_EQ(points[i].IsString, expected[i].isString) << i;
    }
    // A point of a connection that is not configured is built all the same,
    // without scaling.
    ASSERT_EQ(config.PointsFor(7).size(), 1u);
    // AO-Short-1 is not in the TCP variable file, so the key itself stands in for the variable
    // name.
    EXPECT_EQ(config.PointsFor(7)[0].RuntimeName, "MTCP_No.1_Pump_AO.AO-Short-1");
    EXPECT_EQ(config.GetError(), "");
}

// No escape carries a line break in a field key (it ends the line), so such
// a point is left out and named in the error text; a backslash is written.
TEST(InfluxConfig, FieldKeyWithALineBreakIsLeftOut)
{
    TempDir root;
    writeConnections(root, R"({"1": {"Enable": true}})");
    root.write("Register_Module/Module.json", R"({"3": {"ModuleName": "Flags"}})");
    root.write("Register_Module/RegisterVariable.json",
               R"({"3": {"R-Int-1": {"VariableName": "A"}, "R-Int-2": {"VariableName": "B"}, "R-Int-3": {"VariableName": "C"}}})");
    // The JSON parser turns \n and \r into real control characters, so two aliases hold a line
    // break. The alias of R-Int-2 ends in one backslash.
    root.write("Register_Module/RegisterMirelleVariable.json", R"({"3": {
        "R-Int-1": {"DatabaseIndex": 1, "DatabaseRecord": true, "ColumnAlias": "two\nlines"},
        "R-Int-2": {"DatabaseIndex": 1, "DatabaseRecord": true, "ColumnAlias": "back\\"},
        "R-Int-3": {"DatabaseIndex": 1, "DatabaseRecord": true, "ColumnAlias": "carriage\r"}}})");

    const InfluxConfig config = load(root);
    ASSERT_EQ(config.PointsFor(1).size(), 1u);
    EXPECT_EQ(config.PointsFor(1)[0].FieldKey, "back\\");
    const std::string error = config.GetError();
    // The two messages must follow each other directly, in key order, which also shows that
    // R-Int-2 adds none between them.
    EXPECT_NE(error.find("field key with a line break left out: R-Int-1; field key with a line break left out: R-Int-3; "),
              std::string::npos)
        << error;
}

TEST(InfluxConfig, ScalingOnlyWhenTheConnectionAsksAndTheVariableIsScaled)
{
    TempDir root;
    root.write("RTU_Module/Module.json", R"({"COM2": {"2": {"ModuleName": "Boiler"}}})");
    root.write("RTU_Module/RtuVariable.json", R"({"2": {}})");
    root.write("RTU_Module/RtuScalingVariable.json", R"({"2": {"A-F-1": {"TransformScaling": true, "ScaleVariableName": "S"},
        "A-F-2": {"TransformScaling": false, "ScaleVariableName": "S"}, "A-F-3": {"TransformScaling": "yes"}}})");
    InfluxConfig config;
    // Names are resolved straight from the loaded documents, so neither the connections nor the
    // points have to be built here.
    config.LoadFromPath(root.path());
    InfluxConfig::InfluxConnection scaled;
    scaled.UseScalingValue = true;
    const InfluxConfig::InfluxConnection plain;
    InfluxConfig::MappingInfo mapping;
    mapping.Kind = "Rtu";
    mapping.ModuleNumber = 2;

    mapping.VariableKey = "A-F-1";
    EXPECT_EQ(config.ResolveVariableNameForPoint(scaled, mapping).first, "MRTU_No.2_Boiler_A_Scale.S");
    EXPECT_EQ(config.ResolveVariableNameForPoint(plain, mapping).first, "MRTU_No.2_Boiler_A.A-F-1");
    // Three ways of not being scaled: the flag is false, the flag is a text instead of a boolean,
    // and the key is absent from the scaling file. Each falls back to the plain name, even where a
    // scale name is given.
    for (const char* key : {"A-F-2", "A-F-3", "A-F-4"}) {
        mapping.VariableKey = key;
        EXPECT_EQ(config.ResolveVariableNameForPoint(scaled, mapping).first, std::string("MRTU_No.2_Boiler_A.") + key);
    }
    EXPECT_FALSE(config.IsVariableScalingUsed("Register", "2", "A-F-1"));
    // Module 9 is in no link, so a placeholder takes the place of its name and the lookup still
    // gives a usable result.
    EXPECT_EQ(config.GetRealNameFor("Rtu", "9", "A-F-1").first, "MRTU_No.9_UnknownModule_A.A-F-1");
}
