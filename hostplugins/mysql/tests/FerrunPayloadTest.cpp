// The producer's tuples and the consumer's statement texts, without a server.
#include "ferrun/ZQ_7400.h"

#include <gtest/gtest.h>

#include <set>

using ferrun::ZQ_7400;
using nlohmann::json;

namespace {

using Texts = std::vector<std::string>;

// Builds the settings of one connection under the key "1", which is the key handed to the exporter
// throughout these tests. The defaults are table "t" with variables V1 and V2.
json settingsWith(const json& connection)
{
    json c = {{"TableName", "t"}, {"RuntimeVariableName", {"V1", "V2"}}};
    // Only top-level keys are merged, so a test that passes RuntimeVariableName replaces the whole
    // V1, V2 list instead of adding to it.
    c.update(connection);
    return {{"1", c}};
}

// One sample of V1 and V2 at 2024-05-01 08:30:00.
Texts sample(const std::string& v1, const std::string& v2)
{
    // Rows lie flat, five texts each: date, time, name, value, quality. Both rows share one time
    // stamp, which makes them one sample.
    return {"2024-05-01", "08:30:00", "V1", v1, "GOOD", "2024-05-01", "08:30:00", "V2", v2, "BAD"};
}

// Runs the two producer steps in order. The rows come in by value, so whatever preprocessing does
// to them leaves the caller's data as it was.
Texts payloads(const json& connection, Texts rows)
{
    // A new exporter for each call keeps one case from influencing the next.
    ZQ_7400 exporter;
    const json settings = settingsWith(connection);
    exporter.RuntimeDataPreprocessing(rows, settings, "1");
    return exporter.BuildPayloadsFromRuntimeData(rows, settings, "1");
}

TEST(FerrunPayloads, TuplesFollowLayoutAndDateFormat)
{
    struct Case {
        json connection;
        Texts rows;
        Texts expected;
    } cases[] = {
        {{{"Layout", "Vertical"}},
         sample("12.5", "O'Brien\\"),
         {"('2024-05-01', '08:30:00', 'V1', '12.5', 'GOOD')",
          "('2024-05-01', '08:30:00', 'V2', 'O''Brien\\\\', 'BAD')"}},
        {{{"Layout", "Vertical"}, {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}},
         sample("1", "2"),
         {"('2024-05-01 08:30:00', 'V1', '1', 'GOOD')", "('2024-05-01 08:30:00', 'V2', '2', 'BAD')"}},
        // Horizontal: one tuple per sample in column order, NULL for empty
        // and missing values; a bad quality value is written all the same.
        {{{"Layout", "Horizontal"}, {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}},
         sample("1", ""),
         {"('2024-05-01 08:30:00', '1', NULL)"}},
        {{{"Layout", "Horizontal"}},
         {"2024-05-01", "08:30:00", "V2", "it's", "BAD", "2024-05-01", "08:30:01", "V1", "3", "GOOD"},
         {"('2024-05-01', '08:30:00', NULL, 'it''s')", "('2024-05-01', '08:30:01', '3', NULL)"}},
        {{{"Layout", "Vertical"}}, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(payloads(c.connection, c.rows), c.expected) << c.connection.dump();
}

// A numeric column takes only a number: any other text (NaN, infinities,
// words) goes as NULL, never as the 0 the server would store for it; a text
// column keeps the text.
TEST(FerrunPayloads, NumericColumnsTakeNullForTextsThatAreNoNumber)
{
    // One column for each kind of type label, with S as the text column for contrast. This list
    // replaces the default V1 and V2.
    const json connection = {{"Layout", "Horizontal"},
                             {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"},
                             {"RuntimeVariableName", {"F", "D", "I", "B", "S"}},
                             {"RuntimeVariableType",
                              {{"F", "Float"}, {"D", "Double"}, {"I", "Long"}, {"B", "Bool"}, {"S", "String"}}}};
    // Gives the same value to all five variables at one time stamp, so a single horizontal tuple
    // shows how every column type treats it.
    const auto tuple = [&](const std::string& value) {
        Texts rows;
        for (const char* name : {"F", "D", "I", "B", "S"})
            rows.insert(rows.end(), {"2024-05-01", "08:30:00", name, value, "GOOD"});
        return payloads(connection, rows);
    };
    // Being a number is all that counts, not fitting the type: 2.5 is passed on even for Long and
    // Bool. The text goes through unchanged, including the blanks around 4.
    for (const char* number : {"2.5", "-3", "1e5", ".5", " 4 "}) {
        const std::string q = std::string("'") + number + "'";
        EXPECT_EQ(tuple(number), Texts{"('2024-05-01 08:30:00', " + q + ", " + q + ", " + q + ", " + q + ", " + q + ")"})
            << number;
    }
    // Some of these would pass a plain strtod check: it reads nan, inf and the hexadecimal 0x10,
    // and 1e400 overflows a double to infinity. Each must still become NULL in the four numeric
    // columns.
    for (const char* other : {"nan", "-nan", "NaN", "inf", "-inf", "infinity", "1e400", "abc", "0x10", "1.2.3", "2,5"})
        EXPECT_EQ(tuple(other), Texts{"('2024-05-01 08:30:00', NULL, NULL, NULL, NULL, '" + std::string(other) + "')"})
            << other;
}

// A text longer than its VARCHAR column is cut by the server: said once per
// column and connection, naming the column; characters are counted, not
// bytes.
TEST(FerrunPayloads, TextsTooLongForTheirColumnAreSaidOncePerColumn)
{
    ZQ_7400 exporter;
    const json vertical = settingsWith({{"Layout", "Vertical"}});
    const json horizontal = settingsWith(
        {{"Layout", "Horizontal"}, {"RuntimeVariableType", {{"V1", "String"}}}, {"RuntimeVariableAlias", {{"V1", "label"}}}});
    // Four bytes per emoji make 120 bytes but 30 characters, so counting bytes would report a cut
    // here.
    std::string emoji30;
    for (int i = 0; i < 30; ++i)
        emoji30 += "\xF0\x9F\x98\x80";
    const std::string name101(101, 'n');
    // Remembers the reported columns across calls and layouts. Its "7" is the connection named in
    // the messages, independent of the settings key "1".
    ferrun::TextCuts cuts("7");
    ::testing::internal::CaptureStderr();
    exporter.BuildPayloadsFromRuntimeData(sample(emoji30, std::string(30, 'x')), vertical, "1", &cuts);
    const std::string fitting = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // Both values exceed the 30 characters of `Value`, but only the first, with 31, is reported;
    // the 40 that follow stay silent.
    exporter.BuildPayloadsFromRuntimeData(sample(std::string(31, 'x'), std::string(40, 'y')), vertical, "1", &cuts);
    exporter.BuildPayloadsFromRuntimeData({"2024-05-01", "08:30:00", name101, "1", "GOOD"}, vertical, "1", &cuts);
    // V1 is a String with room for 255 characters and is reported under its alias. V2 has no type
    // label, so its limit is 30.
    exporter.BuildPayloadsFromRuntimeData(sample(std::string(256, 'z'), std::string(31, 'x')), horizontal, "1", &cuts);
    // `label` was already reported at 256 characters, so these 300 add no line.
    exporter.BuildPayloadsFromRuntimeData(sample(std::string(300, 'z'), ""), horizontal, "1", &cuts);
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fitting, "") << "30 emoji fit 30 characters";
    EXPECT_EQ(said,
              "[Ferrun] connection 7: a text of 31 characters is longer than column `Value` (VARCHAR(30)); the server "
              "cuts it to 30 (said once per column)\n"
              "[Ferrun] connection 7: a text of 101 characters is longer than column `Name` (VARCHAR(100)); the "
              "server cuts it to 100 (said once per column)\n"
              "[Ferrun] connection 7: a text of 256 characters is longer than column `label` (VARCHAR(255)); the "
              "server cuts it to 255 (said once per column)\n"
              "[Ferrun] connection 7: a text of 31 characters is longer than column `V2` (VARCHAR(30)); the server "
              "cuts it to 30 (said once per column)\n");
    EXPECT_EQ(cuts.said(), (std::set<std::string>{"Value", "Name", "label", "V2"}));
}

TEST(FerrunPayloads, DataChangeKeepsRowsBeyondTheDeadband)
{
    ZQ_7400 exporter;
    const json settings = settingsWith({{"Deadband", 0.5}, {"DatabaseMode", "DataChange"}});
    // Holds the comparison values between samples, so the same map must go into every call; an
    // empty one lets the first sample through whole.
    std::map<std::string, std::string> changes;
    auto names = [&](Texts rows) {
        exporter.DetermineDataIsChange(changes, rows, settings, "1");
        Texts kept;
        // Starts at the name of the first row and moves on by five, the length of a row, with the
        // value right behind the name.
        for (size_t i = 2; i < rows.size(); i += 5)
            kept.push_back(rows[i] + "=" + rows[i + 1]);
        return kept;
    };
    EXPECT_EQ(names(sample("10", "a")), (Texts{"V1=10", "V2=a"})) << "first sample whole";
    EXPECT_EQ(names(sample("10.4", "a")), Texts{}) << "within the deadband, text unchanged";
    EXPECT_EQ(names(sample("11", "b")), (Texts{"V1=11", "V2=b"})) << "base stayed 10; text changed";
    // 11.5 - 11 is exactly 0.5, and binary floating point holds all three numbers without
    // rounding, so this really tests the boundary.
    EXPECT_EQ(names(sample("11.5", "b")), Texts{}) << "exactly the deadband is no change";

    EXPECT_EQ(exporter.GetRecordMode(settings, "1"), "DataChange");
    // An unknown mode gives an empty text, while a missing one defaults to "Cycle".
    EXPECT_EQ(exporter.GetRecordMode(settingsWith({{"DatabaseMode", "Sometimes"}}), "1"), "");
    EXPECT_EQ(exporter.GetRecordMode(settingsWith(json::object()), "1"), "Cycle");
}

TEST(FerrunStatements, TableColumnsAndInsertHead)
{
    ZQ_7400 exporter;
    std::string columns;
    const json horizontal = settingsWith({{"Layout", "Horizontal"},
                                          {"TableName", "a`b"},
                                          {"RuntimeVariableName", {"V1", "V2", "V3"}},
                                          {"RuntimeVariableType", {{"V1", "Float"}, {"V2", "Unsigned Int64"}}},
                                          {"RuntimeVariableAlias", {{"V1", "le`vel"}, {"V2", ""}}}});
    ASSERT_TRUE(exporter.BuildColumnDefinitions(horizontal, "1", columns));
    // Backticks in the alias are doubled, and the empty alias of V2 falls back to the variable
    // name. V3 has no type label and gets VARCHAR(30), unlike V2, whose label yields VARCHAR(255).
    EXPECT_EQ(columns, "Date VARCHAR(10), Time VARCHAR(22), `le``vel` FLOAT, `V2` VARCHAR(255), `V3` VARCHAR(30), "
                       "PRIMARY KEY (Date, Time)");
    // The head names no columns, so tuples must follow the order of the column definitions. IGNORE
    // skips a row whose primary key already exists instead of failing the whole batch.
    EXPECT_EQ(exporter.BuildInsertHeader(horizontal, "1"), "INSERT IGNORE INTO `a``b` VALUES ");

    ASSERT_TRUE(exporter.BuildColumnDefinitions(
        settingsWith({{"Layout", "Vertical"}, {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}}), "1", columns));
    // Name belongs to the key because all variables of a sample share one DateTime. The text from
    // the previous call is replaced, not extended.
    EXPECT_EQ(columns, "DateTime VARCHAR(19), Name VARCHAR(100), Value VARCHAR(30), Status VARCHAR(9), "
                       "PRIMARY KEY (DateTime, Name)");
    EXPECT_FALSE(exporter.BuildColumnDefinitions(settingsWith({{"Layout", "Horizontal"}}), "1", columns))
        << "a horizontal table needs the type labels";

    // Pairs of error number and expected category; 0 falls into the same category as 2013.
    const std::pair<unsigned, int> categories[] = {{1045, 1}, {2002, 0}, {2003, 0}, {2026, 3}, {2013, 2}, {0, 2}};
    for (const auto& [number, category] : categories)
        EXPECT_EQ(ferrun::ClassifyMysqlConnError(number), category) << number;
    EXPECT_EQ(ferrun::getMySQLDataType("Unsigned Long"), "BIGINT UNSIGNED");
    EXPECT_EQ(ferrun::getMySQLDataType("String"), "VARCHAR(255)");
}

}  // namespace
