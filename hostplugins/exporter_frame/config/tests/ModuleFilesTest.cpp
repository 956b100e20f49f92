/*
 * Checks the shared reading of module folders: parsing one JSON file with a reason on failure,
 * loading the files of one module kind, and splitting variable keys and numbers. Failures are
 * reported through flags, reason texts and error lists, so the tests compare these as closely as
 * the parsed values. Files are written to a temporary folder that belongs to one test.
 */
#include "exporter_config/ModuleFiles.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

using exporter::LoadModule;
using exporter::tryParseJsonFile;
using testsupport::TempDir;

namespace {

// `levels` objects nested in each other: {"a": {"a": ... {} ...}}.
std::string nested(size_t levels)
{
    std::string text;
    for (size_t i = 1; i < levels; ++i)
        text += "{\"a\": ";
    text += "{}";
    text += std::string(levels - 1, '}');
    return text;
}

}  // namespace

// A file nested deeper than the bound (arrays count as objects do) is
// refused whole, with a message naming it, before any deep copy could
// exhaust the stack.
TEST(TryParseJson, RefusesFilesNestedTooDeep)
{
    TempDir dir;
    // Exactly at the bound a file is still accepted; one level more is refused.
    const std::string deepest = dir.write("deepest.json", nested(exporter::kMaxJsonDepth));
    dir.write("over.json", nested(exporter::kMaxJsonDepth + 1));
    dir.write("arrays.json", std::string(exporter::kMaxJsonDepth + 1, '[') + std::string(exporter::kMaxJsonDepth + 1, ']'));
    dir.write("huge.json", nested(100000));

    bool ok = false;
    std::string reason;
    EXPECT_TRUE(tryParseJsonFile(deepest, ok, reason).is_object());
    EXPECT_TRUE(ok) << reason;
    for (const char* name : {"over.json", "arrays.json", "huge.json"}) {
        // The capture has to begin before the call and be fetched in the same round, since
        // googletest allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(tryParseJsonFile(dir.file(name), ok, reason).is_null()) << name;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(reason, "nested deeper than 64 levels") << name;
        EXPECT_EQ(said, "[exporter] " + dir.file(name) + ": nested deeper than 64 levels; file refused\n");
    }
}

TEST(TryParseJson, ReportsWhyAFileFailed)
{
    TempDir dir;
    dir.write("empty.json", "");
    dir.write("blank.json", "   \n");
    dir.write("broken.json", "{\"a\": ");
    dir.write("good.json", "{\"a\": 1}");

    bool ok = true;
    // Both outputs start with the opposite of what the first call must give, so a call that left
    // them untouched would fail the test.
    std::string reason = "stale";
    EXPECT_TRUE(tryParseJsonFile(dir.file("missing.json"), ok, reason).is_null());
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, "file not open");

    tryParseJsonFile(dir.file("empty.json"), ok, reason);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, "file is empty");

    // Whitespace only is not an empty file: the parser explains it.
    for (const char* name : {"blank.json", "broken.json"}) {
        EXPECT_TRUE(tryParseJsonFile(dir.file(name), ok, reason).is_null()) << name;
        EXPECT_FALSE(ok) << name;
        EXPECT_NE(reason.find("parse error"), std::string::npos) << name << ": " << reason;
    }

    const auto document = tryParseJsonFile(dir.file("good.json"), ok, reason);
    EXPECT_TRUE(ok);
    // The reason still holds the parse error of the round before, so success has to clear it.
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(document["a"], 1);
}

TEST(LoadModule, ListsProblemsInFileOrderAndValidNeedsModuleAndVariables)
{
    TempDir dir;
    dir.write("RTU_Module/Module.json", "{}");
    dir.write("RTU_Module/RtuVariable.json", "{}");
    dir.write("RTU_Module/RtuScalingVariable.json", "[");
    // The file names are built from the kind and the last argument: "Rtu" and
    // "GandryVariable.json" give RtuGandryVariable.json, which is not written here.
    auto rtu = LoadModule(dir.file("RTU_Module"), "Rtu", true, "GandryVariable.json");
    // A missing mapping and a broken scaling file are listed as errors but do not make the module
    // invalid.
    EXPECT_TRUE(rtu.valid);
    EXPECT_EQ(rtu.directory, dir.file("RTU_Module"));
    ASSERT_EQ(rtu.errors.size(), 2u);
    EXPECT_EQ(rtu.errors[0], "Mapping: file not open");
    // rfind with position 0 tests for a prefix, because the rest of the message is the parser's
    // own text.
    EXPECT_EQ(rtu.errors[1].rfind("ScalingVariable.json: ", 0), 0u) << rtu.errors[1];
    EXPECT_TRUE(rtu.scaling.is_null());

    dir.write("MQTT_Module/MqttVariable.json", "");
    dir.write("MQTT_Module/MqttGandryVariable.json", "{\"1\": {}}");
    dir.write("MQTT_Module/MqttScalingVariable.json", "{\"1\": {}}");
    // Reading goes on after a failure: Module.json is missing and the variable file is empty, yet
    // the mapping is still loaded.
    auto mqtt = LoadModule(dir.file("MQTT_Module"), "Mqtt", false, "GandryVariable.json");
    EXPECT_FALSE(mqtt.valid);
    EXPECT_EQ(mqtt.errors, (std::vector<std::string>{"Module.json: file not open", "MqttVariable.json: file is empty"}));
    EXPECT_TRUE(mqtt.mapping.is_object());
    EXPECT_TRUE(mqtt.scaling.is_null()) << "no scaling file is read without scaling";

    auto none = LoadModule(dir.file("TCP_Module"), "Tcp", false, "GandryVariable.json");
    // Without scaling the mapping is the last file tried, so its message is at the end of the
    // list.
    EXPECT_EQ(none.errors.back(), "Mapping (optional): file not open");
}

TEST(VariableKey, GroupAndTypeWord)
{
    struct Case {
        const char* key;
        const char* group;
        const char* typeWord;
    };
    // The group ends at the first dash, and the type word lies between the first and the last
    // dash. "A-B-C-D" gives A and B-C. With a single dash there is no type word, and a key with no
    // dash or with one at its start is its own group.
    const Case cases[] = {
        {"AI-Float-1", "AI", "Float"},
        {"Temp", "Temp", ""},
        {"-x", "-x", ""},
        {"A-B", "A", ""},
        {"DO-Unsigned Short-2", "DO", "Unsigned Short"},
        {"A-B-C-D", "A", "B-C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exporter::variableKeyGroup(c.key), c.group) << c.key;
        EXPECT_EQ(exporter::variableKeyTypeWord(c.key), c.typeWord) << c.key;
    }
}

TEST(ParseDecimalInt, AcceptsOnlyWholeNumbersInRange)
{
    int value = 7;
    EXPECT_TRUE(exporter::parseDecimalInt("12", value));
    EXPECT_EQ(value, 12);
    EXPECT_TRUE(exporter::parseDecimalInt("-3", value));
    EXPECT_EQ(value, -3);
    // The whole text must be a number: "1x" does not count as 1, and a leading blank is refused.
    // The last value does not fit into a 32-bit int.
    for (const char* bad : {"", "x", "1x", " 1", "99999999999"}) {
        // Setting the value again in each round shows that a refused text leaves the output
        // untouched.
        value = 7;
        EXPECT_FALSE(exporter::parseDecimalInt(bad, value)) << bad;
        EXPECT_EQ(value, 7) << bad;
    }
}
