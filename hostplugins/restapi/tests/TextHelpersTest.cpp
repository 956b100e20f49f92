// The text helpers, the query parsing of GET /VariableInformation and the
// in-flight admission of the dispatcher.
#include "InFlightCounter.h"
#include "StringProcessing.h"
#include "VariableRoutes.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using Names = std::vector<std::string>;

TEST(StringProcessing, SplitKeepsEmptyPiecesAndDropsSeparatorOnlyText)
{
    // Empty pieces stay at the start, middle and end, but text made of separators alone gives no
    // pieces at all. " , " is not such text: its spaces are kept as two pieces.
    const struct {
        std::string text;
        Names pieces;
    } cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {",a", {"", "a"}}, {"a", {"a"}},
        {"", {}},                 {",,,", {}},       {" , ", {" ", " "}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringProcessing().Split(c.text, ","), c.pieces) << c.text;
    // The separator matches as a whole, so the single colon stays inside "b:c".
    EXPECT_EQ(StringProcessing().Split("a::b:c", "::"), (Names{"a", "b:c"}));
}

TEST(StringProcessing, IsUtf8TakesOnlyWellFormedText)
{
    // The fourth row holds U+D7FF, U+E000 and U+10FFFF, the valid neighbours of the refused
    // ranges. Two literals are split before "b" and "a" because a hex escape would otherwise take
    // those letters as further digits.
    const struct {
        std::string text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"Tank1.Level", true},
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},  // two, three and four bytes
        {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", true},  // around the surrogates, U+10FFFF
        {"\xff\xfe", false},
        {"\x80", false},                  // a continuation byte alone
        {"\xc0\xaf", false},             // overlong "/"
        {"\xc1\xbf", false},             // overlong
        {"\xe0\x9f\xbf", false},         // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte form
        {"a\xed\xa0\x80" "b", false},     // a surrogate
        {"\xf4\x90\x80\x80", false},     // over U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x82", false},             // cut short
        {"\xe2\x82" "a", false},
        {"\xc3\xa4\xc3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringProcessing().IsUtf8(c.text), c.utf8) << testing::PrintToString(c.text);
}

TEST(StringProcessing, TrimRemovesOnlySpacesAndReplaceSearchesOnAfterInsert)
{
    const StringProcessing text;
    EXPECT_EQ(text.Trim("  a b  "), "a b");
    EXPECT_EQ(text.Trim("\ta\n"), "\ta\n");
    EXPECT_EQ(text.Trim("   "), "");
    // All three quotes go, including the two that stand side by side.
    EXPECT_EQ(text.Replace("\"a\"\"", "\"", ""), "a");
    // The replacement contains `from`; it is not replaced again.
    EXPECT_EQ(text.Replace("x-x", "x", "xx"), "xx-xx");
}

TEST(GetVariableInformation, ParseVariableTrimsAndUnquotes)
{
    const GET_VariableInformation route;
    // Spaces and quotes are removed from each piece after the split at commas. An empty piece
    // between names stays a name, while the empty list from ",,," is what the route refuses as
    // "not variable name".
    EXPECT_EQ(route.ParseVariable("a,  b  ,\"c\""), (Names{"a", "b", "c"}));
    EXPECT_EQ(route.ParseVariable("a,,b"), (Names{"a", "", "b"}));
    EXPECT_EQ(route.ParseVariable(",,,"), Names{});
    EXPECT_EQ(route.ParseVariable(""), Names{});
}

TEST(GetVariableInformation, TransformStatus)
{
    EXPECT_EQ(GET_VariableInformation::TransformStatus(0), "UNCERTAIN");
    EXPECT_EQ(GET_VariableInformation::TransformStatus(1), "GOOD");
    EXPECT_EQ(GET_VariableInformation::TransformStatus(2), "BAD");
    // A status outside 0 to 2 gives an empty text, not a default quality.
    EXPECT_EQ(GET_VariableInformation::TransformStatus(7), "");
    EXPECT_EQ(GET_VariableInformation::TransformStatus(-1), "");
}

TEST(InFlightCounter, AdmitsUpToTheLimitAndCountsDownOnEveryExit)
{
    InFlightCounter gets(21);
    // An Admission holds its place for as long as it lives, so the pointers keep 21 requests in
    // flight until one is popped.
    std::vector<std::unique_ptr<InFlightCounter::Admission>> held;
    for (int i = 0; i < 21; ++i) {
        held.push_back(std::make_unique<InFlightCounter::Admission>(gets));
        EXPECT_TRUE(held.back()->admitted()) << "request " << i + 1;
    }
    {
        const InFlightCounter::Admission refused(gets);
        EXPECT_FALSE(refused.admitted());
    }
    // The refused Admission has been destroyed by now; had its destructor counted down, this would
    // read 20.
    EXPECT_EQ(gets.inFlight(), 21) << "a refused request must not lower the count";

    held.pop_back();
    // Popping one leaves 20, so a place is free. The temporary takes it and gives it back at the
    // end of this statement.
    EXPECT_TRUE(InFlightCounter::Admission(gets).admitted());

    // A request that leaves by an exception is counted out as well.
    try {
        const InFlightCounter::Admission admission(gets);
        throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
    }
    // The admission in the try block raised the count to 21 and unwinding lowered it again, which
    // leaves the 20 still in held.
    EXPECT_EQ(gets.inFlight(), 20);
}
