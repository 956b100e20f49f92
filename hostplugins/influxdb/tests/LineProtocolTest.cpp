#include "influxdb/LineProtocol.h"

#include <gtest/gtest.h>

using exporter::InfluxConfig;
using mirelle::BuildSampleLines;

namespace {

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
    const std::vector<InfluxConfig::PointSpec> points = {
        point("t1", "site", "b"), point("t2", "site", "a"), point("free"), point("t3", "site", "a"),
        point("half", "site", ""),
    };
    EXPECT_EQ(BuildSampleLines("m", points, {"1", "2", "3", "4", "5"}, "1700000000000000"),
              "m free=3,half=5 1700000000000000\n"
              "m,site=a t2=2,t3=4 1700000000000000\n"
              "m,site=b t1=1 1700000000000000");
}

TEST(LineProtocol, ValuesAndNamesAreEscaped)
{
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildSampleLines(c.measurement, {c.point}, {c.value}, "7"), c.line) << c.name;
}

TEST(LineProtocol, OnlyPointsWithAValueAreWritten)
{
    const std::vector<InfluxConfig::PointSpec> points = {point("a"), point("b", "k", "v")};
    EXPECT_EQ(BuildSampleLines("m", points, {"1"}, "7"), "m a=1 7");
    EXPECT_EQ(BuildSampleLines("m", points, {"1", "2", "3"}, "7"), "m a=1 7\nm,k=v b=2 7");
    EXPECT_EQ(BuildSampleLines("m", points, {}, "7"), "");
}
