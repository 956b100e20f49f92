// The producer's tuples and the consumer's statement texts, without a server.
#include "ferrun/ZQ_7400.h"

#include <gtest/gtest.h>

using ferrun::ZQ_7400;
using nlohmann::json;

namespace {

using Texts = std::vector<std::string>;

json settingsWith(const json& connection)
{
    json c = {{"TableName", "t"}, {"RuntimeVariableName", {"V1", "V2"}}};
    c.update(connection);
    return {{"1", c}};
}

// One sample of V1 and V2 at 2024-05-01 08:30:00.
Texts sample(const std::string& v1, const std::string& v2)
{
    return {"2024-05-01", "08:30:00", "V1", v1, "GOOD", "2024-05-01", "08:30:00", "V2", v2, "BAD"};
}

Texts payloads(const json& connection, Texts rows)
{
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

TEST(FerrunPayloads, DataChangeKeepsRowsBeyondTheDeadband)
{
    ZQ_7400 exporter;
    const json settings = settingsWith({{"Deadband", 0.5}, {"DatabaseMode", "DataChange"}});
    std::map<std::string, std::string> changes;
    auto names = [&](Texts rows) {
        exporter.DetermineDataIsChange(changes, rows, settings, "1");
        Texts kept;
        for (size_t i = 2; i < rows.size(); i += 5)
            kept.push_back(rows[i] + "=" + rows[i + 1]);
        return kept;
    };
    EXPECT_EQ(names(sample("10", "a")), (Texts{"V1=10", "V2=a"})) << "first sample whole";
    EXPECT_EQ(names(sample("10.4", "a")), Texts{}) << "within the deadband, text unchanged";
    EXPECT_EQ(names(sample("11", "b")), (Texts{"V1=11", "V2=b"})) << "base stayed 10; text changed";
    EXPECT_EQ(names(sample("11.5", "b")), Texts{}) << "exactly the deadband is no change";

    EXPECT_EQ(exporter.GetRecordMode(settings, "1"), "DataChange");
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
    EXPECT_EQ(columns, "Date VARCHAR(10), Time VARCHAR(22), `le``vel` FLOAT, `V2` VARCHAR(255), `V3` VARCHAR(30), "
                       "PRIMARY KEY (Date, Time)");
    EXPECT_EQ(exporter.BuildInsertHeader(horizontal, "1"), "INSERT IGNORE INTO `a``b` VALUES ");

    ASSERT_TRUE(exporter.BuildColumnDefinitions(
        settingsWith({{"Layout", "Vertical"}, {"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"}}), "1", columns));
    EXPECT_EQ(columns, "DateTime VARCHAR(19), Name VARCHAR(100), Value VARCHAR(30), Status VARCHAR(9), "
                       "PRIMARY KEY (DateTime, Name)");
    EXPECT_FALSE(exporter.BuildColumnDefinitions(settingsWith({{"Layout", "Horizontal"}}), "1", columns))
        << "a horizontal table needs the type labels";

    const std::pair<unsigned, int> categories[] = {{1045, 1}, {2002, 0}, {2003, 0}, {2026, 3}, {2013, 2}, {0, 2}};
    for (const auto& [number, category] : categories)
        EXPECT_EQ(ferrun::ClassifyMysqlConnError(number), category) << number;
    EXPECT_EQ(ferrun::getMySQLDataType("Unsigned Long"), "BIGINT UNSIGNED");
    EXPECT_EQ(ferrun::getMySQLDataType("String"), "VARCHAR(255)");
}

}  // namespace
