/*
 * Pins down the helpers for strings, JSON keys, code labels and local time by calling them
 * directly and comparing the results. Text and label cases have exact expected values, while the
 * clock case is mostly checked against ranges. The tests are independent and can run in any order.
 */
#include "common/MainProgram.h"
#include "common/Utilities.h"

#include <gtest/gtest.h>

#include <ctime>

using Pieces = std::vector<std::string>;

TEST(StringProcessing, SplitKeepsEmptyPieces)
{
    // Empty pieces survive at the start, middle and end, yet a text of separators alone gives no
    // pieces at all. An empty separator leaves the text whole.
    const struct {
        const char* text;
        const char* separator;
        Pieces pieces;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a", ""}},
        {",a", ",", {"", "a"}},
        {"2024-01-02,10:00:00,Tank", ",", {"2024-01-02", "10:00:00", "Tank"}},
        {"a::b", "::", {"a", "b"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringProcessing::Split(c.text, c.separator), c.pieces) << c.text;
    // Only spaces are trimmed: the last space goes, then the tab stops the trimming and stays.
    EXPECT_EQ(StringProcessing::Trim("  a b \t "), "a b \t");
    EXPECT_EQ(StringProcessing::Trim("   "), "");
}

TEST(JSON, KeysOfObjectsOnly)
{
    // Keys come back in string order, not numeric or input order, so "10" stands before "2".
    EXPECT_EQ(JSON::GetJsonKey(nlohmann::json::parse(R"({"2":{},"10":{},"1":{}})")), (Pieces{"1", "10", "2"}));
    EXPECT_TRUE(JSON::GetJsonKey(nlohmann::json::parse("[1,2]")).empty());
    EXPECT_TRUE(JSON::GetJsonKey(nlohmann::json()).empty());
}

TEST(MainProgram, LabelsOfCodes)
{
    MainProgram labels;
    EXPECT_EQ(labels.TransformDataType(1), "Bool");
    EXPECT_EQ(labels.TransformDataType(5), "Unsigned Short");
    EXPECT_EQ(labels.TransformDataType(12), "String");
    EXPECT_EQ(labels.TransformAttribute(0), "Read");
    EXPECT_EQ(labels.TransformAttribute(2), "Read & Write");
    EXPECT_EQ(labels.TransformStatus(0), "UNCERTAIN");
    EXPECT_EQ(labels.TransformStatus(2), "BAD");
    // Labelled data types start at 1, so 0 is empty here although it has a label as an attribute
    // and as a status.
    for (int outside : {-1, 13})
        EXPECT_EQ(labels.TransformDataType(outside), "");
    EXPECT_EQ(labels.TransformDataType(0), "");
    EXPECT_EQ(labels.TransformAttribute(3), "");
    EXPECT_EQ(labels.TransformStatus(3), "");
}

TEST(Time, CurrentLocalTimeAsNumbers)
{
    const std::time_t before = std::time(nullptr);
    const auto now = Time::GetCurrentlyTime();
    std::tm local{};
    localtime_r(&before, &local);
    EXPECT_EQ(now.size(), 6u);
    EXPECT_EQ(now.at("Year"), local.tm_year + 1900);
    EXPECT_GE(now.at("Month"), 1);
    EXPECT_LE(now.at("Month"), 12);
    EXPECT_GE(now.at("Day"), 1);
    // A std::tm may hold second 60 for a leap second, hence the bound above 59.
    EXPECT_LE(now.at("Second"), 60);
}
