// Payload texts in both directions: received texts converted by data type
// (plain and JSON rules) and the texts that writes publish.
#include "mqttdriver/MQTTItem.h"
#include "mqttdriver/PayloadText.h"
#include "mqttcommon/ReceivedPayload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using Poco::Dynamic::Var;
using mqttdriver::jsonValueToValue;
using mqttdriver::plainPayloadToValue;

namespace {

// One table row: when accepted is false, expected is not looked at, so those rows leave it empty.
struct Conversion {
    _VAR_TYPE type;
    const char* text;
    bool accepted;
    Var expected;  // compared by held type and value
};

// Taking the converter as a pointer lets the plain and JSON tables share these checks. A failed
// ASSERT leaves only this function, so the caller's loop still goes on to the remaining rows.
void expectConversion(bool (*convert)(_VAR_TYPE, const std::string&, Var&), const Conversion& c)
{
    // A marker value that shows whether a refused conversion wrote to its output; it must not.
    Var value = std::string("untouched");
    SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " text '" + c.text + "'");
    ASSERT_EQ(convert(c.type, c.text, value), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(value.toString(), "untouched");
        return;
    }
    // The text alone would not tell an int8_t 127 from an int32_t 127, so the held type is
    // compared as well.
    EXPECT_EQ(value.type(), c.expected.type());
    EXPECT_EQ(value.toString(), c.expected.toString());
}

}  // namespace

TEST(PayloadText, PlainPayloadsConvertByDataType)
{
    // Narrow integers wrap instead of being refused: -129 + 256 = 127, 300 - 256 = 44 and 70000 -
    // 65536 = 4464. Type 6 has no such wrap, so 3000000000, above the int32_t maximum, is refused,
    // as is 18446744073709551616, one more than a uint64_t holds. Leading blanks and trailing
    // characters are tolerated as long as a number is found. 1e39 is beyond the range of float and
    // refused.
    const Conversion cases[] = {
        {1, "TRUE", true, Var(true)},
        {1, "1", true, Var(true)},
        {1, "False", true, Var(false)},
        {1, "0", true, Var(false)},
        {1, "yes", false, Var()},
        {1, "2", false, Var()},
        {2, "-129", true, Var(static_cast<int8_t>(127))},
        {3, "300", true, Var(static_cast<uint8_t>(44))},
        {4, "70000", true, Var(static_cast<int16_t>(4464))},
        {5, "-1", true, Var(static_cast<uint16_t>(65535))},
        {6, "12abc", true, Var(static_cast<int32_t>(12))},
        {6, "  -7", true, Var(static_cast<int32_t>(-7))},
        {6, "abc", false, Var()},
        {6, "3000000000", false, Var()},
        {7, "-1", true, Var(static_cast<uint32_t>(4294967295u))},
        {8, "-9000000000", true, Var(static_cast<int64_t>(-9000000000LL))},
        {9, "18446744073709551615", true, Var(static_cast<uint64_t>(18446744073709551615ULL))},
        {9, "18446744073709551616", false, Var()},
        {10, "12.5x", true, Var(12.5f)},
        {10, "1e39", false, Var()},
        {11, "-0.25", true, Var(-0.25)},
        {12, "any text", true, Var(std::string("any text"))},
        {0, "1", false, Var()},
        {13, "1", false, Var()},
    };
    for (const auto& c : cases)
        expectConversion(plainPayloadToValue, c);
}

TEST(PayloadText, JsonValuesReadBooleansAsNumbersAndFloatsAsDoubles)
{
    // The rows where JSON differs from plain: for type 1 a number such as 2 is true while the word
    // "true" is refused, and 1e39 for type 10 is accepted and becomes infinity.
    const Conversion cases[] = {
        {1, "2", true, Var(true)},
        {1, "0", true, Var(false)},
        {1, "true", false, Var()},
        {10, "1e39", true, Var(std::numeric_limits<float>::infinity())},
        {10, "0.5", true, Var(0.5f)},
        {3, "300", true, Var(static_cast<uint8_t>(44))},
        {6, "x", false, Var()},
        {0, "1", false, Var()},
    };
    for (const auto& c : cases)
        expectConversion(jsonValueToValue, c);
}

// A plain payload ends at its first zero byte; a variable other than a
// text takes only the start of a long payload or JSON text, which still
// converts as the whole did.
TEST(PayloadText, TargetTakesTheTextItNeeds)
{
    // The 9 behind the zero byte must not appear in the result. The second call passes a length of
    // 1, so only the 4 may be read although more bytes follow.
    const char bytes[] = {'4', '2', '\0', '9'};
    EXPECT_EQ(mqttpayload::plainText(12, bytes, sizeof bytes), "42");
    EXPECT_EQ(mqttpayload::plainText(6, bytes, 1), "4");

    // The blanks after 17 add nothing to the number, so cutting them off must not change the
    // converted value.
    const std::string longText = "17" + std::string(1 << 20, ' ');
    for (unsigned short type : {1, 6, 11}) {
        const std::string plain = mqttpayload::plainText(type, longText.data(), static_cast<int>(longText.size()));
        EXPECT_EQ(plain.size(), mqttpayload::kNumberTextBytes) << type;
        const std::string entry = mqttpayload::entryText(type, Var(longText));
        EXPECT_EQ(entry.size(), mqttpayload::kNumberTextBytes) << type;
        Var whole, start;
        // The JSON rules serve all three types here, since for type 1 they also take numbers other
        // than 0 and 1.
        ASSERT_TRUE(jsonValueToValue(type, longText, whole)) << type;
        ASSERT_TRUE(jsonValueToValue(type, entry, start)) << type;
        EXPECT_EQ(start.toString(), whole.toString()) << type;
    }
    // This text has 309 digits before its decimal point. If the length limit for numbers cut into
    // them, the value read would be smaller, so this guards the limit's lower bound.
    const std::string largest = std::to_string(std::numeric_limits<double>::max());  // as "%f"
    Var read;
    ASSERT_TRUE(plainPayloadToValue(11, mqttpayload::plainText(11, largest.data(), int(largest.size())), read));
    EXPECT_EQ(read.extract<double>(), std::numeric_limits<double>::max());
    // Type 12 is exempt from the cut: both functions must return the full text of over a megabyte.
    EXPECT_EQ(mqttpayload::plainText(12, longText.data(), static_cast<int>(longText.size())), longText);
    EXPECT_EQ(mqttpayload::entryText(12, Var(longText)), longText);
    // The entry may hold a number instead of a string; its text form is returned.
    EXPECT_EQ(mqttpayload::entryText(6, Var(Poco::Int64(-5))), "-5");
}

namespace {

// Captures what an item publishes.
struct Published {
    int calls = 0;
    std::string payload;
    // Handed back to the item as the outcome of publishing; 0 counts as success, and a test sets
    // another value to simulate a refusal.
    int result = 0;

    PublishFunction function()
    {
        // The lambda captures this, so the Published object must stay alive and in place while an
        // item can still call it. Each call replaces the payload, so only the last one is kept.
        return [this](int*, int length, const char* bytes) {
            ++calls;
            payload.assign(bytes, static_cast<size_t>(length));
            return result;
        };
    }
};

}  // namespace

TEST(PayloadText, PlainItemPublishesValueText)
{
    // The item has type 11, yet booleans and text are written through it too: the published text
    // follows the type held by the value, not the item's. An int8_t must come out as a number, not
    // as a character.
    MQTTItem item("out", "in", 11);
    Published published;
    item.setPublishFunction(published.function());
    const std::pair<Var, const char*> cases[] = {
        {Var(12.5), "12.5"},
        {Var(true), "1"},
        {Var(false), "0"},
        {Var(static_cast<int8_t>(-5)), "-5"},
        {Var(std::string("text")), "text"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(item.write(c.first));
        EXPECT_EQ(published.payload, c.second);
    }
}

TEST(PayloadText, ItemWriteFailsWithoutPublishFunctionRefusalOrText)
{
    MQTTItem unpublished("out", "in", 11);
    EXPECT_FALSE(unpublished.write(Var(1)));

    MQTTItem refused("out", "in", 11);
    Published published;
    published.result = 4;  // no connection
    refused.setPublishFunction(published.function());
    EXPECT_FALSE(refused.write(Var(1)));

    Published accepted;
    MQTTItem empty("out", "in", 11);
    empty.setPublishFunction(accepted.function());
    // An empty value fails before anything is published, which the call count of 0 confirms.
    EXPECT_FALSE(empty.write(Var()));
    EXPECT_EQ(accepted.calls, 0);

    Var untouched = 7;
    // Reading succeeds here even though the item has received nothing, and the caller's value
    // stays as it was.
    EXPECT_TRUE(empty.read(untouched));
    EXPECT_EQ(untouched.convert<int>(), 7);
}

TEST(PayloadText, JsonItemPublishesCompactEscapedDocument)
{
    MQTTItem_JSON item("Tank1", 10);
    Published published;
    item.setPublishFunction(published.function());
    ASSERT_TRUE(item.write(Var(12.5)));
    // The match is byte for byte, including the key's spelling and the missing whitespace. The
    // number 12.5 goes out as a quoted string.
    EXPECT_EQ(published.payload, R"({"Varible":[{"name":"Tank1","Value":"12.5"}]})");

    // Quotes and backslashes in the name and a line break in the value must be escaped; in the raw
    // literal below, \n is a backslash and a letter, not a line break.
    MQTTItem_JSON odd("a\"b\\c", 12);
    odd.setPublishFunction(published.function());
    ASSERT_TRUE(odd.write(Var(std::string("line\nnext"))));
    EXPECT_EQ(published.payload, R"({"Varible":[{"name":"a\"b\\c","Value":"line\nnext"}]})");

    // Bytes that are not UTF-8 (a plain subscription stores them as they
    // came) go out as U+FFFD, so the document stays valid JSON.
    MQTTItem_JSON raw("T\xC3", 12);
    raw.setPublishFunction(published.function());
    ASSERT_TRUE(raw.write(Var(std::string("ok\xFF\xFE"))));
    // EF BF BD is U+FFFD in UTF-8. C3 starts a two-byte sequence that never completes and gives
    // one replacement; FF and FE cannot occur in UTF-8 and give one each.
    EXPECT_EQ(published.payload, "{\"Varible\":[{\"name\":\"T\xEF\xBF\xBD\",\"Value\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}]}");
}
