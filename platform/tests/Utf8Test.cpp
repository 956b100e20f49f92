#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>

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
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}
