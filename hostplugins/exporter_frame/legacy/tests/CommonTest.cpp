/*
 * Checks the helpers for splitting, key listing and time formatting on edge cases such as empty
 * texts, empty separators and JSON values that are not objects.
 */
#include "legacy/Common.h"

#include "Shape.h"

#include <gtest/gtest.h>


using legacy::Common;

namespace {

TEST(LegacyCommon, SplitStringKeepsEmptyPieces)
{
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a,", ",", {"", "a", ""}},
        {"", ",", {""}},
        {"MRTU-1-Level", "-", {"MRTU", "1", "Level"}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"abc", "", {"abc"}},  // no separator to look for: one piece
    };
    // The text and separator are printed on failure, since the cases share one assertion.
    for (const Case& c : cases)
        EXPECT_EQ(Common::SplitString(c.text, c.separator), c.pieces)
            << '"' << c.text << "\" by \"" << c.separator << '"';
}

TEST(LegacyCommon, GetJsonKeyListsObjectKeysOnly)
{
    // Keys come back in text order, not in file or numeric order, so "10" stands before "2".
    EXPECT_EQ(Common::GetJsonKey(nlohmann::json::parse(R"({"2":{},"1":[],"10":0})")),
              (std::vector<std::string>{"1", "10", "2"}));
    for (const char* other : {"[1,2]", "\"text\"", "null", "3"})
        EXPECT_TRUE(Common::GetJsonKey(nlohmann::json::parse(other)).empty()) << other;
}

TEST(LegacyCommon, GetCurrentlyTimeFormatsLocalDateAndTime)
{
    auto now = Common::GetCurrentlyTime();
    // The clock moves on between calls, so the test compares the shape of the texts and not their
    // values.
    EXPECT_TRUE(hasShape(now.at("Date"), "dddd-dd-dd")) << now.at("Date");
    EXPECT_TRUE(hasShape(now.at("Time"), "dd:dd:dd")) << now.at("Time");
}

}  // namespace
