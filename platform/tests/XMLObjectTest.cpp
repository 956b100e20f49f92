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

namespace {

// One document and what reading it gives: the name of its first item, or
// the refusal (a part of the message) when `name` is null.
struct Reading {
    std::string document;
    const char* name;
    const char* refusal = nullptr;
};

std::string inRoot(const std::string& items)
{
    return "<Root>" + items + "</Root>";
}

void expectReading(const Reading& c)
{
    SCOPED_TRACE(c.document);
    Root r;
    if (c.name == nullptr) {
        try {
            r.FromXMLString(c.document);
            ADD_FAILURE() << "read as \"" << (r.items.empty() ? "no item" : r.items[0]->name) << '"';
        } catch (const GException& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        return;
    }
    ASSERT_NO_THROW(r.FromXMLString(c.document));
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0]->name, c.name);
}

}  // namespace

// A character reference is taken only when it names a character XML allows;
// any other makes the document not well-formed, and it is refused rather
// than read with a text cut at a NUL or holding bytes that are not UTF-8.
// Where a reference is not markup ("&amp;#0;", CDATA, comments, processing
// instructions) it is plain text, as before.
TEST(XMLObject, CharacterReferencesMustNameXmlCharacters)
{
    const Reading cases[] = {
        {inRoot("<Item><Name>Tank&#0;Level</Name></Item>"), nullptr, "character reference to U+0000, which XML does not allow, in the text of <Name>"},
        {inRoot("<Item><Name>&#x0;</Name></Item>"), nullptr, "U+0000"},
        {inRoot("<Item><Name>a&#1;</Name></Item>"), nullptr, "U+0001"},
        {inRoot("<Item><Name>&#x1F;</Name></Item>"), nullptr, "U+001F"},
        {inRoot("<Item><Name>&#xD800;</Name></Item>"), nullptr, "U+D800"},
        {inRoot("<Item><Name>&#57343;</Name></Item>"), nullptr, "U+DFFF"},
        {inRoot("<Item><Name>&#xFFFE;</Name></Item>"), nullptr, "U+FFFE"},
        {inRoot("<Item><Name>&#xffff;</Name></Item>"), nullptr, "U+FFFF"},
        {inRoot("<Item><Name>&#x110000;</Name></Item>"), nullptr, "a number beyond Unicode"},
        // 2^32 + 65 and 0x100000041: a 32-bit sum would wrap them to "A".
        {inRoot("<Item><Name>&#4294967361;</Name></Item>"), nullptr, "a number beyond Unicode"},
        {inRoot("<Item><Name>&#x100000041;</Name></Item>"), nullptr, "a number beyond Unicode"},
        {inRoot("<Item><Name>ok</Name></Item><Item><Name>&#65;&#0;</Name></Item>"), nullptr, "U+0000"},
        {inRoot("<Item a='&#0;'><Name>x</Name></Item>"), nullptr, "U+0000, which XML does not allow, in attribute a of the element <Item>"},
        {inRoot("<Item><Name>x</Name><Other b=\"&#xFFFF;\">&#12;</Other></Item>"), nullptr, "U+FFFF"},
        {inRoot("<Item><Name>x</Name><Other>&#12;</Other></Item>"), nullptr, "U+000C"},

        {inRoot("<Item><Name>&#9;&#xA;&#13;&#x20;|</Name></Item>"), "\t\n\r |"},
        {inRoot("<Item><Name>&#65;&#x41;&#x0041;&#000066;&#x4a;</Name></Item>"), "AAABJ"},
        {inRoot("<Item><Name>&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</Name></Item>"),
         "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {inRoot("<Item><Name>&#xE9;&#233;</Name></Item>"), "\xC3\xA9\xC3\xA9"},
        {inRoot("<Item><Name>&lt;&gt;&amp;&quot;&apos;</Name></Item>"), "<>&\"'"},
        {inRoot("<Item><Name>&amp;#0;&amp;#x0;</Name></Item>"), "&#0;&#x0;"},
        {inRoot("<Item><Name><![CDATA[&#0;]]><!-- &#0; --><?pi &#0;?>-</Name></Item>"), "&#0;-"},
        {"<!-- &#1; -->" + inRoot("<Item><Name>a</Name></Item>") + "<?end &#0;?>", "a"},
        // What is no reference stays as written, as it always did.
        {inRoot("<Item><Name>&#;&#x;&#65&#X41;&#x4G;&#-1;& &nbsp;&am&amp;</Name></Item>"), "&#;&#x;&#65&#X41;&#x4G;&#-1;& &nbsp;&am&"},
        {inRoot("<Item><Name>&#&#65;&#x&#66;</Name></Item>"), "&#A&#xB"},
        // Attribute values are expanded too (and raw white space folded, as before).
        {inRoot("<Item><Name>n</Name><Other b='&#0;'/></Item>"), nullptr, "in attribute b of the element <Other>"},
    };
    for (const Reading& c : cases)
        expectReading(c);
}

// Bytes as they stand in the document: pugixml takes them without a look,
// so names and texts are checked for what XML allows, in UTF-8.
TEST(XMLObject, RawCharactersMustBeXmlCharactersInUtf8)
{
    const Reading cases[] = {
        {inRoot("<Item><Name>a\x01z</Name></Item>"), nullptr, "character U+0001, which XML does not allow, in the text of <Name>"},
        {inRoot("<Item><Name>a\x1F</Name></Item>"), nullptr, "U+001F"},
        {inRoot("<Item><Name>a\xFFz</Name></Item>"), nullptr, "bytes that are not UTF-8 in the text of <Name>"},
        {inRoot("<Item><Name>\xC3</Name></Item>"), nullptr, "not UTF-8"},
        {inRoot("<Item><Name>\xC0\xAF</Name></Item>"), nullptr, "not UTF-8"},
        {inRoot("<Item><Name>\xED\xA0\x80</Name></Item>"), nullptr, "not UTF-8"},
        {inRoot("<Item><Name>\xF4\x90\x80\x80</Name></Item>"), nullptr, "not UTF-8"},
        {inRoot("<Item><Name>x\xEF\xBF\xBE</Name></Item>"), nullptr, "U+FFFE"},
        {inRoot("<Item><Name>\xEF\xBF\xBF</Name></Item>"), nullptr, "U+FFFF"},
        {inRoot("<Item><Name><![CDATA[a\x02]]></Name></Item>"), nullptr, "U+0002, which XML does not allow, in the text of <Name>"},
        {inRoot("<Item a='\x03'><Name>x</Name></Item>"), nullptr, "U+0003, which XML does not allow, in attribute a"},
        {inRoot("<Item a\xFF='1'><Name>x</Name></Item>"), nullptr, "not UTF-8 in an attribute name of the element <Item>"},
        {inRoot("<Item><Name>x</Name><Other\xFF/></Item>"), nullptr, "not UTF-8 in an element name"},

        {inRoot("<Item><Name>\x7F\xC2\x80\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF</Name></Item>"),
         "\x7F\xC2\x80\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {inRoot("<Item><Name>a\tb\nc\r\nd</Name></Item>"), "a\tb\nc\nd"},
        // Comments and processing instructions are not read, nor checked.
        {inRoot("<Item><!-- \x01\xFF --><Name>a<?pi \x01?></Name></Item>"), "a"},
    };
    for (const Reading& c : cases)
        expectReading(c);
}

// A document in another encoding than UTF-8 is read as pugixml reads it
// (converted to UTF-8) and then checked the same way.
TEST(XMLObject, OtherEncodingsAreCheckedAfterConversion)
{
    const auto utf16le = [](const std::string& ascii) {
        std::string out = "\xFF\xFE";
        for (char c : ascii)
            out += std::string{c, '\0'};
        return out;
    };
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    const Reading cases[] = {
        {"\xEF\xBB\xBF" + inRoot("<Item><Name>&#65;\xC3\xA9</Name></Item>"), "A\xC3\xA9"},
        {utf16le(inRoot("<Item><Name>&#65;b</Name></Item>")), "Ab"},
        {utf16le(inRoot("<Item><Name>a&#0;b</Name></Item>")), nullptr, "U+0000"},
        {utf16le(inRoot("<Item><Name>a\x01</Name></Item>")), nullptr, "U+0001"},
        {latin1 + inRoot("<Item><Name>\xE9&#xE9;</Name></Item>"), "\xC3\xA9\xC3\xA9"},
        {latin1 + inRoot("<Item><Name>\x01</Name></Item>"), nullptr, "U+0001"},
    };
    for (const Reading& c : cases)
        expectReading(c);
}

// The message of a refused file names the file, the reason and where it is.
TEST(XMLObject, RefusedFileIsNamedWithReasonAndOffset)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("refs.xml", "<Root>\n<Item><Name>Tank&#0;Level</Name></Item></Root>");
    Root r;
    try {
        r.FromXMLFile(path);
        ADD_FAILURE() << "read as \"" << (r.items.empty() ? "no item" : r.items[0]->name) << '"';
    } catch (const GException& e) {
        EXPECT_EQ(std::string(e.what()),
                  path + ": character reference to U+0000, which XML does not allow, in the text of <Name> at offset 23");
    }
}
