#include "platform/XMLObject.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

using platform::GException;
using platform::XMLObject;

namespace {

class Item : public XMLObject {
public:
    Item() : XMLObject("Item")
    {
        MapMember(&name, "Name");
        MapMember(&count, "Count");
    }
    std::string name = "unnamed";
    int16_t count = 1;
};

class Root : public XMLObject {
public:
    Root() : XMLObject("Root")
    {
        MapMember(&flag, "Flag");
        MapMember(&small, "Small");
        MapMember(&wide, "Wide");
        MapMember(&ratio, "Ratio");
        MapMember(&items, "Item");
    }
    bool flag = true;
    uint8_t small = 7;
    int64_t wide = -1;
    double ratio = 0.5;
    std::vector<std::unique_ptr<Item>> items;
};

}  // namespace

TEST(XMLObject, BooleanTexts)
{
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{"yes", true}, {"TRUE", true}, {"On", true}, {" true ", true}, {"1", false},
                 {"no", false}, {"False", false}, {"", false}, {"yess", false}};
    for (const auto& c : cases) {
        Root r;
        r.FromXMLString(std::string("<Root><Flag>") + c.text + "</Flag></Root>");
        EXPECT_EQ(r.flag, c.expected) << '"' << c.text << '"';
    }
}

TEST(XMLObject, IntegerTexts)
{
    struct Case {
        const char* text;
        int16_t expected;
    } cases[] = {{"42", 42}, {"  -7", -7}, {"+5", 5}, {"12abc", 12}, {"abc", 0},
                 {"", 0},    {"70000", 4464}, {"-1", -1}};
    for (const auto& c : cases) {
        Root r;
        r.FromXMLString(std::string("<Root><Item><Count>") + c.text + "</Count></Item></Root>");
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0]->count, c.expected) << '"' << c.text << '"';
    }
}

TEST(XMLObject, AbsentElementsKeepDefaultsAndTagsIgnoreCase)
{
    Root r;
    r.FromXMLString("<root><WIDE>9000000000</WIDE><item><name>a</name></item><ITEM/><Item><NAME>c</NAME></Item></root>");
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.small, 7);
    EXPECT_EQ(r.wide, 9000000000LL);
    EXPECT_DOUBLE_EQ(r.ratio, 0.5);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0]->name, "a");
    EXPECT_EQ(r.items[1]->name, "unnamed");
    EXPECT_EQ(r.items[2]->name, "c");
    EXPECT_EQ(r.items[2]->count, 1);
}

TEST(XMLObject, FailuresThrowGException)
{
    testsupport::TempDir dir;
    std::string malformed = dir.write("bad.xml", "<Root><Flag>yes</Root>");
    std::string wrongRoot = dir.write("other.xml", "<Other><Flag>yes</Flag></Other>");
    std::string empty = dir.write("empty.xml", "");
    for (const std::string& path : {dir.file("missing.xml"), malformed, wrongRoot, empty}) {
        Root r;
        EXPECT_THROW(r.FromXMLFile(path), GException) << path;
    }
    Root ok;
    EXPECT_NO_THROW(ok.FromXMLFile(dir.write("ok.xml", "<?xml version=\"1.0\"?><Root><Small>300</Small></Root>")));
    EXPECT_EQ(ok.small, 44);
}

// An element's text is all of its text and CDATA sections in order, however
// comments or child elements split it.
TEST(XMLObject, TextSplitByCommentsOrCdataIsReadWhole)
{
    struct Case {
        const char* name;
        const char* count;
        std::string expectedName;
        int16_t expectedCount;
    } cases[] = {
        {"Cm<!-- c -->Name", "1<!-- c -->2", "CmName", 12},
        {"Ab<![CDATA[Cd]]>", "<![CDATA[3]]>4", "AbCd", 34},
        {"<![CDATA[a<b>]]><!--x--> c<?pi?>d", "<!-- only -->-5<x>9</x>6", "a<b> cd", -56},
        {"<!-- nothing -->", "<![CDATA[]]>", "", 0},
    };
    for (const auto& c : cases) {
        Root r;
        r.FromXMLString(std::string("<Root><Item><Name>") + c.name + "</Name><Count>" + c.count +
                        "</Count></Item></Root>");
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0]->name, c.expectedName) << c.name;
        EXPECT_EQ(r.items[0]->count, c.expectedCount) << c.count;
    }
}
