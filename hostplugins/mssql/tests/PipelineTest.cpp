/*
 * Checks the exporter's helper functions directly, without a server: column types, connection
 * error categories, column definitions and change detection. Samples are flat string lists in
 * which seven consecutive fields describe one variable, so the functions that read them are given
 * 7 as the stride. For change detection a record is filled first with ModifyRecordContainer, then
 * GetChangeData compares later samples against it and returns the fields of the changed variables.
 */
#include "mssql/ZQ_7400.h"

#include <gtest/gtest.h>

using mssql::RowList;
using mssql::ZQ_7400;
using nlohmann::json;

namespace {

RowList variable(const std::string& name, const std::string& type, const std::string& value,
                 const std::string& status = "GOOD") {
    // The order matters: the checks below read index 2 as the name and index 5 as the value.
    return {"2026-12-17", "10:00:00", name, "Read", type, value, status};
}

}  // namespace

TEST(Pipeline, ColumnTypesAndErrorCategories) {
    // Unsigned types need a wider signed column: 65535 overflows smallint, so Unsigned Short
    // becomes int. Unsigned Int64 has no wider integer type and is stored as text.
    const std::pair<const char*, const char*> types[] = {
        {"Short", "smallint"}, {"Unsigned Short", "int"}, {"Long", "int"},   {"Unsigned Long", "bigint"},
        {"Int64", "bigint"},   {"Float", "real"},         {"Double", "float"}, {"Bool", "bit"},
        {"SByte", "nchar(20)"}, {"Unsigned Int64", "nchar(20)"}, {"String", "nchar(20)"}};
    for (const auto& [label, type] : types) EXPECT_EQ(mssql::getMSSQLDataType(label), type) << label;

    struct Case {
        const char* state;
        int native;
        int category;
    };
    // Either code can decide: native 18456 gives category 1 even under the general state HY000,
    // while 08S01 and IM002 are told apart with native 0.
    for (const Case& c : {Case{"28000", 18456, 1}, Case{"42000", 4060, 1}, Case{"HY000", 18456, 1},
                          Case{"08001", 10061, 0}, Case{"IM002", 0, 0}, Case{"08S01", 0, 2}, Case{"HYT00", 0, 2}})
        EXPECT_EQ(mssql::ClassifyMsSqlConnError(c.state, c.native), c.category) << c.state;
}

TEST(Pipeline, ColumnDefinitionsFollowFormatAndLayout) {
    json c = {{"DateTimeFormat", "yyyy-MM-dd HH:mm:ss"},
              {"Layout", "Horizontal"},
              {"RuntimeVariableName", {"a", "b]x"}},
              {"RuntimeVariableType", {{"a", "Float"}, {"b]x", "String"}}}};
    // A closing bracket inside a quoted name must be doubled, or it would end the identifier
    // early: b]x becomes [b]]x].
    EXPECT_EQ(ZQ_7400::GetDescriptionColumn(c), "DateTime nchar(19), [a] real, [b]]x] nchar(20)");
    // The comma in the format splits the time stamp into two columns.
    c["DateTimeFormat"] = "yyyy-MM-dd,HH:mm:ss";
    EXPECT_EQ(ZQ_7400::GetDescriptionColumn(c), "Date nchar(10), Time nchar(8), [a] real, [b]]x] nchar(20)");
    c["Layout"] = "Vertical";
    EXPECT_EQ(ZQ_7400::GetDescriptionColumn(c),
              "Date nchar(10), Time nchar(22), Name nchar(100), Attribute nchar(12), DataType nchar(14), "
              "Value nchar(20), Status nchar(9)");
    // Without a comma there is one DateTime column, still 19 wide for this shorter format.
    c["DateTimeFormat"] = "dd.MM.yyyy";
    EXPECT_EQ(ZQ_7400::GetDescriptionColumn(c),
              "DateTime nchar(19), Name nchar(100), Attribute nchar(12), DataType nchar(14), Value nchar(20), "
              "Status nchar(9)");
}

TEST(Pipeline, ChangeDetectionWithDeadband) {
    const json c = {{"Deadband", 0.5}};
    mssql::ChangeRecord record;
    ZQ_7400::ModifyRecordContainer(record, [] {
        RowList r;
        for (auto v : {variable("f", "Float", "1.0"), variable("b", "Bool", "0"), variable("s", "String", "open"),
                       variable("q", "Float", "3")})
            r.insert(r.end(), v.begin(), v.end());
        return r;
    }(), 7);
    struct Case {
        RowList sample;
        bool changed;
    };
    // Against the recorded 1.0 a difference of exactly 0.5 is no change, 0.6 is. A changed status
    // counts even with an equal value; a changed String does not. Bool 0 after Bool 1 is unchanged
    // because comparing leaves the record as it was.
    const Case cases[] = {{variable("f", "Float", "1.4"), false},   {variable("f", "Float", "1.5"), false},
                          {variable("f", "Float", "1.6"), true},    {variable("f", "Float", "0.4"), true},
                          {variable("b", "Bool", "1"), true},       {variable("b", "Bool", "0"), false},
                          {variable("s", "String", "closed"), false}, {variable("q", "Float", "3", "BAD"), true},
                          {variable("new", "Float", "0"), true},    {variable("f", "Float", "nan"), true}};
    for (const Case& c2 : cases)
        EXPECT_EQ(ZQ_7400::GetChangeData(c, record, c2.sample, 7), c2.changed ? c2.sample : RowList{})
            << c2.sample[2] << "=" << c2.sample[5];

    // From NaN: NaN again is no change, a number is one.
    mssql::ChangeRecord notANumber;
    ZQ_7400::ModifyRecordContainer(notANumber, variable("f", "Float", "nan"), 7);
    // The sign of the NaN is ignored.
    EXPECT_EQ(ZQ_7400::GetChangeData(c, notANumber, variable("f", "Float", "-nan"), 7), RowList{});
    EXPECT_EQ(ZQ_7400::GetChangeData(c, notANumber, variable("f", "Float", "1.0"), 7), variable("f", "Float", "1.0"));

    // Only the changed variables of a sample are returned, in order.
    RowList sample = variable("f", "Float", "9");
    const RowList same = variable("b", "Bool", "0");
    sample.insert(sample.end(), same.begin(), same.end());
    EXPECT_EQ(ZQ_7400::GetChangeData(c, record, sample, 7), variable("f", "Float", "9"));
}
