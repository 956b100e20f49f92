#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(Utf8, WellFormedTextOnly)
{
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII\n", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80", true},  // é € 中 😀
        {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", true},              // U+D7FF, U+E000, U+10FFFF
        {"\xff\xfe", false},
        {"\xc0\xaf", false},                  // overlong '/'
        {"\xe0\x80\xaf", false},              // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},          // overlong, four bytes
        {"a\xed\xa0\x80" "b", false},         // a surrogate
        {"\xf4\x90\x80\x80", false},          // beyond U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xc3", false},                      // cut short
        {"\xe2\x82", false},
        {"\xe2\x28\xa1", false},              // a continuation byte missing
        {"\x80", false},                      // a lone continuation byte
        {"\xc1\xbf", false},                  // overlong
        {"\xe0\x9f\xbf", false},              // overlong three-byte form
        {"\xe2\x82" "a", false},
        {"\xc3\xa4\xc3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// Every ill-formed sequence becomes U+FFFD, one per maximal part that could
// have started well; well-formed text is kept as it is.
TEST(Utf8, IllFormedSequencesAreReplaced)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFF\xFE", r + r},                          // bytes that never occur
        {"a\xE2\x82", "a" + r},                       // cut off at the end
        {"\xE2\x82z", r + "z"},                       // cut off before ASCII
        {"\xC0\xAF", r + r},                          // overlong
        {"\xE0\x80\x80", r + r + r},                 // overlong three-byte
        {"\xED\xA0\x80", r + r + r},                 // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {"\x80x", r + "x"},                            // lone continuation
        {"\xF0\x9F\x98", r},                         // cut-off four-byte
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(platform::validUtf8(in), out) << testing::PrintToString(in);
        EXPECT_TRUE(platform::isValidUtf8(platform::validUtf8(in)));
    }
}
