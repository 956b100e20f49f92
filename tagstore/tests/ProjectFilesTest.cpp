/*
 * Tests loading a project folder of up to three XML files into the variable registry. Each test
 * writes its files to a temporary folder, loads them, then looks variables up by name and compares
 * values, qualities and the list of names. The cases cover defaults, arrays, duplicate names,
 * references between files, and files that are missing or cannot be parsed.
 */
#include "Fixtures.h"

#include "tagstore/ProjectFiles.h"
#include "tagstore/ScaledVariables.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using Poco::Dynamic::Var;
using tagstore_test::RegistryTest;
using tagstore_test::sameValue;

namespace {

class ProjectFilesTest : public RegistryTest {
protected:
    // Writes the given files into the project folder `folder` and loads it.
    bool load(std::optional<std::string> tags, std::optional<std::string> scaled = {},
              std::optional<std::string> bits = {}, const std::string& folder = "project")
    {
        // An unset optional leaves the file missing, while an empty string creates an empty file;
        // the loader's messages differ between the two.
        if (tags)
            dir_.write(folder + "/TagStore.xml", *tags);
        if (scaled)
            dir_.write(folder + "/ScaleTagStore.xml", *scaled);
        if (bits)
            dir_.write(folder + "/BitwiseTagStore.xml", *bits);
        // The trailing slash is needed because the loader appends its file names directly to this
        // text.
        return initializeVariableByXML((dir_.path() + "/" + folder + "/").c_str());
    }

    // Sorted, so the expectations do not depend on the registry's own order.
    static std::vector<std::string> names()
    {
        std::vector<std::string> all;
        getVariableAllNames(all);
        std::sort(all.begin(), all.end());
        return all;
    }

    // An unknown name records a test failure and yields an empty value with quality 0, so the test
    // can go on without following a null pointer.
    static Var valueOf(const char* name, unsigned short* quality = nullptr)
    {
        AbstractVariable* variable = getVariablePoint(name);
        EXPECT_NE(variable, nullptr) << name;
        Var value;
        unsigned short q = 0;
        if (variable)
            variable->getValue(value, q);
        if (quality)
            *quality = q;
        return value;
    }

    // The test framework builds a new fixture for each test, so no files carry over from one test
    // to the next.
    testsupport::TempDir dir_;
};

// Level is the only array here. None has Size 0 and Unknown has Identifier 5; neither gives a
// variable, which is why both are missing from the expected names. Dup appears twice with
// different types, so the survivor shows which record was kept.
const char* const kTags = R"(<?xml version="1.0" encoding="utf-8"?>
<DataTable>
  <Data><Identifier>0</Identifier><NameId>Level</NameId><Type>6</Type><Access>2</Access>
        <Size>3</Size><DefaultValue>7</DefaultValue><Description>tank</Description></Data>
  <Data><Identifier>1</Identifier><NameId>Label</NameId><Type>12</Type><Access>2</Access>
        <DefaultValue>Pump A</DefaultValue></Data>
  <Data><Identifier>1</Identifier><NameId>None</NameId><Type>6</Type><Access>2</Access><Size>0</Size></Data>
  <Data><Identifier>5</Identifier><NameId>Unknown</NameId><Type>6</Type><Access>2</Access></Data>
  <Data><Identifier>1</Identifier><NameId>Dup</NameId><Type>4</Type><Access>2</Access><DefaultValue>1</DefaultValue></Data>
  <Data><Identifier>0</Identifier><NameId>Dup</NameId><Type>11</Type><Access>2</Access><DefaultValue>2.5</DefaultValue></Data>
  <Data><NameId>Bare</NameId></Data>
  <Data><Identifier>1</Identifier><NameId>SByte</NameId><Type>2</Type><Access>0</Access><DefaultValue>-3</DefaultValue></Data>
</DataTable>
)";

}  // namespace

TEST_F(ProjectFilesTest, DataRecordsBecomeVariablesAndArrays)
{
    ASSERT_TRUE(load(kTags));
    // Size 3 gives the indices 0 to 2 and no plain "Level".
    EXPECT_EQ(names(), (std::vector<std::string>{"Bare", "Dup", "Label", "Level[0]", "Level[1]", "Level[2]", "SByte"}));

    // Each array element is a variable of its own with its own initial value.
    AbstractVariable* first = getVariablePoint("Level[0]");
    ASSERT_NE(first, nullptr);
    // Identifier 0 makes a driver-fed variable and Identifier 1, as for Label below, one held in
    // memory.
    EXPECT_NE(dynamic_cast<AnyVariable*>(first), nullptr);
    // setValue takes references and swaps, so it needs named variables; afterwards reading holds
    // the element's old value.
    Var reading = int32_t(99);
    unsigned short good = QUALITY_GOOD;
    first->setValue(reading, good);
    // Level[0] now holds 99, so a 7 here shows that the elements share no storage.
    EXPECT_TRUE(sameValue(valueOf("Level[1]"), int32_t(7)));

    unsigned short quality = 0;
    EXPECT_TRUE(sameValue(valueOf("Label", &quality), std::string("Pump A")));
    EXPECT_EQ(quality, QUALITY_GOOD);
    EXPECT_NE(dynamic_cast<VirtualVariable*>(getVariablePoint("Label")), nullptr);

    // The first record of a name wins.
    EXPECT_EQ(getVariablePoint("Dup")->getDataType(), 4);
    EXPECT_TRUE(sameValue(valueOf("Dup"), int16_t(1)));

    // Compared as text, so this checks the number but not which holder type carries it.
    EXPECT_EQ(valueOf("SByte").convert<std::string>(), "-3");

    // Omitted elements: a driver-fed, read-only variable without a data type.
    AbstractVariable* bare = getVariablePoint("Bare");
    ASSERT_NE(dynamic_cast<AnyVariable*>(bare), nullptr);
    EXPECT_EQ(bare->getDataType(), 0);
    EXPECT_EQ(bare->getAccess(), 0);
    EXPECT_TRUE(valueOf("Bare").isEmpty());
    // With an accepting item bound, access 0 is the one thing left that can refuse the write. The
    // zero count shows that the driver was not asked.
    tagstore_test::TestItem item;
    bare->adpaterIOEvent(&item);
    EXPECT_FALSE(bare->writeItem(1));
    EXPECT_EQ(item.writes, 0);
}

// A comment or CDATA section inside an element does not cut its text.
TEST_F(ProjectFilesTest, CommentsAndCdataInsideElementsKeepTheWholeText)
{
    // Both records split the name as well as the default. The number must be joined before it is
    // parsed: 1 and 2 around the comment make 12, where reading only the first piece would give 1.
    // The space after the CDATA section has to survive too.
    ASSERT_TRUE(load("<DataTable>"
                     "<Data><Identifier>1</Identifier><NameId>Cm<!-- c -->Name</NameId><Type>6</Type>"
                     "<Access>2</Access><DefaultValue>1<!-- c -->2</DefaultValue></Data>"
                     "<Data><Identifier>1</Identifier><NameId>Ab<![CDATA[Cd]]></NameId><Type>12</Type>"
                     "<Access>2</Access><DefaultValue><![CDATA[<x>]]> y</DefaultValue></Data>"
                     "</DataTable>"));
    EXPECT_EQ(names(), (std::vector<std::string>{"AbCd", "CmName"}));
    EXPECT_TRUE(sameValue(valueOf("CmName"), int32_t(12)));
    EXPECT_TRUE(sameValue(valueOf("AbCd"), std::string("<x> y")));
}

TEST_F(ProjectFilesTest, SizeMinusOneIsAnArrayOf65535)
{
    // -1 taken as an unsigned 16-bit number is 65535.
    ASSERT_TRUE(load(R"(<DataTable><Data><Identifier>1</Identifier><NameId>Big</NameId><Type>3</Type>
                        <Access>2</Access><Size>-1</Size></Data></DataTable>)"));
    EXPECT_EQ(names().size(), 65535u);
    // The last index is one below the size, and the bare name is not registered for an array.
    EXPECT_NE(getVariablePoint("Big[65534]"), nullptr);
    EXPECT_EQ(getVariablePoint("Big[65535]"), nullptr);
    EXPECT_EQ(getVariablePoint("Big"), nullptr);
}

TEST_F(ProjectFilesTest, ScaledAndBitVariablesFindOnlyEarlierNames)
{
    // Raw is 2048, so only bit 11 is set; Word is -32768, so of its 16 bits only bit 15 is set.
    // The expected bits below follow from these two patterns.
    const char* tags = R"(<DataTable>
      <Data><Identifier>1</Identifier><NameId>Raw</NameId><Type>5</Type><Access>2</Access><DefaultValue>2048</DefaultValue></Data>
      <Data><Identifier>1</Identifier><NameId>Word</NameId><Type>4</Type><Access>2</Access><DefaultValue>-32768</DefaultValue></Data>
    </DataTable>)";
    // Double builds on Percent, which comes before it, so scaled variables can be chained. Early
    // names a later record of the same file, and OfBit names a variable from the bit file, which
    // is loaded afterwards; neither finds its reference. The second Percent has no bounds and
    // would read as NaN if it replaced the first.
    const char* scaled = R"(<ScaleDataTable>
      <ScaleData><NameId>Percent</NameId><Access>2</Access><ReferenceVariable>Raw</ReferenceVariable>
        <OriginalMin>0</OriginalMin><OriginalMax>4095</OriginalMax><TargetMin>0</TargetMin><TargetMax>100</TargetMax>
        <OffsetValue>0</OffsetValue></ScaleData>
      <ScaleData><NameId>Double</NameId><Access>2</Access><ReferenceVariable>Percent</ReferenceVariable>
        <OriginalMin>0</OriginalMin><OriginalMax>100</OriginalMax><TargetMin>0</TargetMin><TargetMax>200</TargetMax>
        <OffsetValue>0</OffsetValue></ScaleData>
      <ScaleData><NameId>Early</NameId><ReferenceVariable>Later</ReferenceVariable></ScaleData>
      <ScaleData><NameId>Later</NameId><ReferenceVariable>Raw</ReferenceVariable></ScaleData>
      <ScaleData><NameId>OfBit</NameId><ReferenceVariable>Flag</ReferenceVariable></ScaleData>
      <ScaleData><NameId>Percent</NameId><Access>2</Access><ReferenceVariable>Word</ReferenceVariable></ScaleData>
    </ScaleDataTable>)";
    // References may point to plain, scaled or bit variables, provided they already exist. Forward
    // comes before Last and so stays without a reference. The second Flag would read bit 0 of
    // Word, which is false, so a true Flag shows that the first record was kept.
    const char* bits = R"(<BitwiseDataTable>
      <BitwiseData><NameId>Flag</NameId><ReferenceVariable>Raw</ReferenceVariable><BitShift>11</BitShift></BitwiseData>
      <BitwiseData><NameId>Bit6</NameId><ReferenceVariable>Raw</ReferenceVariable><BitShift>70</BitShift></BitwiseData>
      <BitwiseData><NameId>Sign</NameId><ReferenceVariable>Word</ReferenceVariable><BitShift>15</BitShift></BitwiseData>
      <BitwiseData><NameId>OfScaled</NameId><ReferenceVariable>Double</ReferenceVariable><BitShift>2</BitShift></BitwiseData>
      <BitwiseData><NameId>BitOfBit</NameId><ReferenceVariable>Flag</ReferenceVariable></BitwiseData>
      <BitwiseData><NameId>Forward</NameId><ReferenceVariable>Last</ReferenceVariable></BitwiseData>
      <BitwiseData><NameId>Last</NameId><ReferenceVariable>Raw</ReferenceVariable></BitwiseData>
      <BitwiseData><NameId>Flag</NameId><ReferenceVariable>Word</ReferenceVariable><BitShift>0</BitShift></BitwiseData>
    </BitwiseDataTable>)";
    ASSERT_TRUE(load(tags, scaled, bits));

    unsigned short quality = 0;
    // 2048 / 4095 * 100 is about 50.0122.
    EXPECT_TRUE(sameValue(valueOf("Percent", &quality), 50.0122108f));  // the first Percent stays
    EXPECT_EQ(quality, QUALITY_GOOD);
    // Percent doubled. The tolerance allows for the rounding of two float steps in a row.
    EXPECT_NEAR(valueOf("Double", &quality).convert<float>(), 100.0244, 1e-3);
    EXPECT_EQ(quality, QUALITY_GOOD);

    // These are still registered by name; only their quality tells that the reference was not
    // found.
    for (const char* orphan : {"Early", "OfBit", "Forward"}) {
        valueOf(orphan, &quality);
        EXPECT_EQ(quality, QUALITY_BAD) << orphan;
    }
    // A record without bounds or access: equal bounds read as NaN, and it is
    // read only.
    EXPECT_TRUE(std::isnan(valueOf("Later", &quality).convert<float>()));
    EXPECT_EQ(quality, QUALITY_GOOD);
    EXPECT_FALSE(getVariablePoint("Later")->writeItem(1.0f));

    EXPECT_TRUE(sameValue(valueOf("Flag"), true));
    EXPECT_TRUE(sameValue(valueOf("Sign"), true));
    EXPECT_TRUE(sameValue(valueOf("OfScaled"), true));  // 100.02 as an integer is 100 = 0b1100100
    // Flag is true, which converts to 1, so its bit 0 is set.
    EXPECT_TRUE(sameValue(valueOf("BitOfBit"), true));
    // Read before the write below: 2048 has bit 6 clear.
    EXPECT_TRUE(sameValue(valueOf("Bit6"), false));
    EXPECT_TRUE(getVariablePoint("Bit6")->writeItem(true));  // BitShift 70 is bit 6
    // The bit write changes the shared reference itself and leaves bit 11 alone.
    EXPECT_TRUE(sameValue(valueOf("Raw"), uint16_t(2048 + 64)));
}

TEST_F(ProjectFilesTest, UnreadableFilesLoadNothingFromThemselves)
{
    // The text starts with the 11 characters of <DataTable>. The case with a NUL reference cuts
    // them off with substr(11) to put another record in front, so a good record follows the bad
    // one and must not be loaded either.
    const std::string tags = R"(<DataTable><Data><Identifier>1</Identifier><NameId>Raw</NameId>
                                <Type>5</Type><Access>2</Access></Data></DataTable>)";
    const std::string scaled = R"(<ScaleDataTable><ScaleData><NameId>Scaled</NameId>
                                  <ReferenceVariable>Raw</ReferenceVariable></ScaleData></ScaleDataTable>)";
    const std::string bits = R"(<BitwiseDataTable><BitwiseData><NameId>Bit</NameId>
                                <ReferenceVariable>Raw</ReferenceVariable></BitwiseData></BitwiseDataTable>)";
    const std::string malformed = "<DataTable><Data>";
    // Without a usable TagStore.xml the load returns false and registers nothing, even if the
    // other two files are good. A failure in one of those costs only its own variables. The NUL
    // byte case passes its length, 24, because a plain C string would end at the NUL.
    const struct {
        const char* what;
        std::optional<std::string> tags, scaled, bits;
        bool result;
        std::vector<std::string> names;
        const char* named;  // the file a line on standard error names, if any
    } cases[] = {
        {"no TagStore.xml", std::nullopt, scaled, bits, false, {}, nullptr},
        {"malformed TagStore.xml", malformed, scaled, bits, false, {}, "TagStore.xml"},
        {"empty TagStore.xml", std::string(), scaled, bits, false, {}, "TagStore.xml"},
        {"TagStore.xml with a NUL byte", std::string("<DataTable>\0</DataTable>", 24), scaled, bits, false, {},
         "TagStore.xml"},
        {"TagStore.xml of another root", std::string("<ScaleDataTable/>"), scaled, bits, false, {}, "TagStore.xml"},
        // A reference to NUL would cut the name to "Tank": the file is not
        // well-formed XML and is refused whole.
        {"TagStore.xml with a reference to NUL in a name", std::string(R"(<DataTable><Data><Identifier>1</Identifier>
         <NameId>Tank&#0;Level</NameId><Type>5</Type><Access>2</Access></Data>)") + tags.substr(11), scaled, bits,
         false, {}, "TagStore.xml"},
        {"no ScaleTagStore.xml", tags, std::nullopt, bits, true, {"Bit", "Raw"}, nullptr},
        {"malformed ScaleTagStore.xml", tags, std::string("<ScaleDataTable><x"), bits, true, {"Bit", "Raw"},
         "ScaleTagStore.xml"},
        {"malformed BitwiseTagStore.xml", tags, scaled, std::string("not xml"), true, {"Raw", "Scaled"},
         "BitwiseTagStore.xml"},
        {"ScaleTagStore.xml with a name that is not UTF-8", tags, std::string("<ScaleDataTable><ScaleData><NameId>S\xFF"
         "</NameId><ReferenceVariable>Raw</ReferenceVariable></ScaleData></ScaleDataTable>"), bits, true, {"Bit", "Raw"},
         "ScaleTagStore.xml"},
        {"all three", tags, scaled, bits, true, {"Bit", "Raw", "Scaled"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A load always starts from an empty registry.
        ASSERT_TRUE(addVariable(CreateVariable(1, 1, 0, ""), "FromBefore"));
        // Captured around the load alone, so that the text checked below comes from this case.
        testing::internal::CaptureStderr();
        // The case's description doubles as the folder name, so a file from an earlier case cannot
        // stand in for one that should be missing.
        EXPECT_EQ(load(c.tags, c.scaled, c.bits, c.what), c.result);
        const std::string said = testing::internal::GetCapturedStderr();
        // FromBefore is in none of the expected lists, so a failed load must clear the registry
        // too.
        EXPECT_EQ(names(), c.names);
        if (c.named == nullptr) {
            // A missing file is passed over silently; only a file that exists but cannot be used
            // is reported.
            EXPECT_EQ(said, "");
        } else {
            // rfind with position 0 matches only at the start, so nothing may be printed before
            // the message.
            EXPECT_EQ(said.rfind("Project file not loaded: ", 0), 0u) << said;
            EXPECT_NE(said.find(std::string("/") + c.named + ": "), std::string::npos) << said;
        }
    }
}

TEST_F(ProjectFilesTest, FileNamesAreAppendedToTheFolderText)
{
    // The folder text ends in "prefix" and becomes part of the file name, giving
    // prefixTagStore.xml.
    dir_.write("prefixTagStore.xml", "<DataTable><Data><Identifier>1</Identifier><NameId>X</NameId></Data></DataTable>");
    EXPECT_TRUE(initializeVariableByXML((dir_.path() + "/prefix").c_str()));
    EXPECT_NE(getVariablePoint("X"), nullptr);
    // The name tried here is the folder's own name run together with TagStore.xml, which does not
    // exist.
    EXPECT_FALSE(initializeVariable(dir_.path()));  // no separator is added
}
