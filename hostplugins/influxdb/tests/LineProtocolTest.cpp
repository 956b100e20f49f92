#include "influxdb/LineProtocol.h"

#include "influxdb/InfluxTransport.h"
#include "testsupport/InfluxPeer.h"

#include <gtest/gtest.h>

#include <map>

using exporter::InfluxConfig;
using mirelle::BuildSampleLines;

namespace {

// By default an untagged numeric point. isString decides whether the value is quoted and escaped
// or must be a finite number.
InfluxConfig::PointSpec point(const std::string& field, const std::string& tagKey = "", const std::string& tagValue = "",
                              bool isString = false)
{
    InfluxConfig::PointSpec spec;
    spec.FieldKey = field;
    spec.TagKey = tagKey;
    spec.TagValue = tagValue;
    spec.IsString = isString;
    return spec;
}

}  // namespace

TEST(LineProtocol, OneLinePerTagSetInByteOrderOfTheTag)
{
    // "half" has a tag key but an empty value, so it counts as untagged and joins "free". Within a
    // line the fields keep the order of the points: t2 comes before t3, with values 2 and 4 from
    // positions 1 and 3.
    const std::vector<InfluxConfig::PointSpec> points = {
        point("t1", "site", "b"), point("t2", "site", "a"), point("free"), point("t3", "site", "a"),
        point("half", "site", ""),
    };
    // The untagged line sorts first, then site=a, then site=b, although b came first in the input.
    // Every line repeats the time, and no line feed follows the last one.
    EXPECT_EQ(BuildSampleLines("m", points, {"1", "2", "3", "4", "5"}, "1700000000000000"),
              "m free=3,half=5 1700000000000000\n"
              "m,site=a t2=2,t3=4 1700000000000000\n"
              "m,site=b t1=1 1700000000000000");
}

TEST(LineProtocol, ValuesAndNamesAreEscaped)
{
    // What needs escaping depends on the place: "=" stays plain in a measurement but is escaped in
    // keys and tag values, and a quote matters only in string values. A line break in a string
    // becomes a backslash and a letter, since a raw one would end the line.
    struct Case {
        const char* name;
        std::string measurement;
        InfluxConfig::PointSpec point;
        std::string value;
        std::string line;
    } cases[] = {
        {"number unquoted", "m", point("v"), "-2.5e3", "m v=-2.5e3 7"},
        {"string quoted", "m", point("s", "", "", true), R"(say "hi" \o/)", R"(m s="say \"hi\" \\o/" 7)"},
        {"empty string", "m", point("s", "", "", true), "", R"(m s="" 7)"},
        {"measurement", "a b,c=d", point("v"), "1", R"(a\ b\,c=d v=1 7)"},
        {"keys", "m", point("f k=,", "t k=,", "t v=,"), "1", R"(m,t\ k\=\,=t\ v\=\, f\ k\=\,=1 7)"},
        {"backslashes in names", R"(a\b\)", point(R"(f\)", R"(t\)", R"(v\)"), "1", R"(a\\b\\,t\\=v\\ f\\=1 7)"},
        {"line breaks in a string", "m", point("s", "", "", true), "a\nb\r\nc", R"(m s="a\nb\r\nc" 7)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildSampleLines(c.measurement, {c.point}, {c.value}, "7"), c.line) << c.name;
}

TEST(LineProtocol, OnlyPointsWithAValueAreWritten)
{
    const std::vector<InfluxConfig::PointSpec> points = {point("a"), point("b", "k", "v")};
    // With one value for two points, b has no partner and its line is not started. In the next
    // check the surplus third value is ignored.
    EXPECT_EQ(BuildSampleLines("m", points, {"1"}, "7"), "m a=1 7");
    EXPECT_EQ(BuildSampleLines("m", points, {"1", "2", "3"}, "7"), "m a=1 7\nm,k=v b=2 7");
    // Without any value the result is the empty text, not a measurement without fields, which the
    // server would refuse.
    EXPECT_EQ(BuildSampleLines("m", points, {}, "7"), "");
}

// A value the server's parser refuses as a float (it answers 400 for the
// whole request) is left out of its line, and a line left without fields
// goes; string points keep any text.
TEST(LineProtocol, ValuesThatAreNotFiniteNumbersAreLeftOut)
{
    // Accepted numbers are copied as written, not reformatted. 1e-400 is too small for a double
    // but still finite, so it stays, while 1e400 in the list below is dropped.
    for (const char* good : {"0", "-3", "2.5", "1.", ".5", "-.5", "1e5", "1E-5", "-2.5e+3", "1e-400"})
        EXPECT_EQ(BuildSampleLines("m", {point("v"), point("w")}, {good, "1"}, "7"), "m v=" + std::string(good) + ",w=1 7")
            << good;
    // The second point keeps the line alive, so the result shows that only the bad field is gone.
    // 5i and true are valid field values for the server but not plain numbers, so a numeric point
    // drops them.
    for (const char* bad : {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e400", "-1e999", "abc", "", " 1", "1 ",
                            "+1", "1.2.3", "1e", "1e+", ".", "-", "0x10", "1,5", "5i", "true", "12abc"})
        EXPECT_EQ(BuildSampleLines("m", {point("v"), point("w")}, {bad, "1"}, "7"), "m w=1 7") << '"' << bad << '"';

    const std::vector<InfluxConfig::PointSpec> points = {point("a"), point("b", "k", "v"), point("s", "", "", true)};
    // The a field is dropped, the k=v line disappears with its only field, and "nan" survives in s
    // because that point is a string.
    EXPECT_EQ(BuildSampleLines("m", points, {"nan", "inf", "nan"}, "7"), "m s=\"nan\" 7");
    EXPECT_EQ(BuildSampleLines("m", {point("a"), point("b", "k", "v")}, {"nan", "inf"}, "7"), "");
}

// Lines with every character that needs care, as the stand-in server reads
// them by the public grammar: names and texts arrive as they were (a line
// break in a text as the two characters \n or \r), and nothing is refused.
TEST(LineProtocol, WhatIsWrittenIsReadBackAsItWas)
{
    const std::string measurement = R"(plant\hall, 1)";
    // The first two points have the same tag and so share a line; the two string points are
    // untagged. That makes two lines for four points.
    const std::vector<InfluxConfig::PointSpec> points = {
        point(R"(temp\)", R"(site\)", R"(a=b, c\)"),
        point(R"(x\,y= z)", R"(site\)", R"(a=b, c\)"),
        point(R"(label\)", "", "", true),
        point("note", "", "", true),
    };
    const std::vector<std::string> values = {"2.5", "-1", R"(C:\dir\ "quoted" \)", "two\nlines\r\n\xE2\x82\xAC \xF0\x9F\x98\x80"};
    testsupport::InfluxPeer peer("t", {{"aaaaaaaaaaaaaaa1", "o"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "b"}});
    auto transport = InfluxTransport::getOrCreate("127.0.0.1", std::to_string(peer.port()), "t");

    ASSERT_EQ(transport->send("o", "b", BuildSampleLines(measurement, points, values, "7")),
              InfluxTransport::SendResult::Success)
        << transport->lastRefusal();
    const auto stored = peer.decodedPoints();
    // The untagged line is written first, so index 0 holds the two texts and index 1 the two
    // numbers.
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& p : stored) {
        EXPECT_EQ(p.measurement, measurement);
        EXPECT_EQ(p.time, 7);
    }
    EXPECT_TRUE(stored[0].tags.empty());
    // The reader keeps a backslash before an ordinary letter, so the escaped line break arrives as
    // two characters and is not turned back into a break.
    EXPECT_EQ(stored[0].fields, (std::map<std::string, std::string>{
                                    {R"(label\)", values[2]}, {"note", "two\\nlines\\r\\n\xE2\x82\xAC \xF0\x9F\x98\x80"}}));
    EXPECT_EQ(stored[1].tags, (std::map<std::string, std::string>{{R"(site\)", R"(a=b, c\)"}}));
    // The number -1 comes back as -1.0 because the server side reads it as a float.
    EXPECT_EQ(stored[1].fields, (std::map<std::string, std::string>{{R"(temp\)", "2.5"}, {R"(x\,y= z)", "-1.0"}}));
}
