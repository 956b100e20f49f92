/*
 * Checks how default text becomes a typed value, how variables are created, registered under names
 * and removed, and how readings and writes change a variable's value and quality. The registry
 * tests run on the `RegistryTest` fixture and hand variables made by `CreateVariable` to
 * `addVariable`, after which lookups return the same pointer. The other variable tests build
 * `AnyVariable` or `VirtualVariable` directly, feed them through `setValue` or `writeItem` and
 * read back with `getValue`. `TestItem` stands in for the device side of a write and counts what
 * reaches it.
 */
#include "Fixtures.h"

#include "tagstore/TagStore.h"
#include "tagstore/ValueSlot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using Poco::Dynamic::Var;
using tagstore_test::RegistryTest;
using tagstore_test::sameValue;
using tagstore_test::TestItem;

// Integer results are cast explicitly because the held type matters as well as the number: a
// failed conversion is expected as `int32_t(0)` even in a bool, float or 64-bit row.
struct DefaultCase {
    short type;
    const char* text;
    Var expected;
};

TEST(Setdefault, ConvertsDefaultTextByDataType)
{
    // Narrow integers keep the low bits: "200" as type 2 gives 200 - 256 = -56, and "70000" as
    // type 4 gives 70000 - 65536 = 4464. Type 7 wraps too (4294967297 becomes 1), but type 6 turns
    // 2147483648 into 0 instead of a negative number. Leading spaces and trailing letters are
    // tolerated, so "  -12xyz" gives -12. An empty text fails for type 1 yet is a valid string for
    // type 12, and the unknown type 13 yields an empty Var.
    const DefaultCase cases[] = {
        {1, "2", true},
        {1, "0", false},
        {1, "", int32_t(0)},
        {1, "abc", int32_t(0)},
        {2, "-1", int8_t(-1)},
        {2, "200", int8_t(-56)},
        {3, "300", uint8_t(44)},
        {3, "-1", uint8_t(255)},
        {4, "70000", int16_t(4464)},
        {4, "  -12xyz", int16_t(-12)},
        {5, "-1", uint16_t(65535)},
        {6, "+2147483647", int32_t(2147483647)},
        {6, "2147483648", int32_t(0)},
        {7, "4294967297", uint32_t(1)},
        {8, "-9223372036854775808", int64_t(INT64_MIN)},
        {8, "9223372036854775808", int32_t(0)},
        {9, "-1", uint64_t(UINT64_MAX)},
        {9, "18446744073709551616", int32_t(0)},
        {10, "1.5abc", 1.5f},
        {10, "1e39", int32_t(0)},
        {11, " 2.25", 2.25},
        {11, "x", int32_t(0)},
        {12, "Pump A", std::string("Pump A")},
        {12, "", std::string()},
        {13, "5", Var()},
    };
    for (const auto& c : cases) {
        // The rows share one assertion, so the trace is what tells which type and text failed.
        SCOPED_TRACE(std::to_string(c.type) + " '" + c.text + "'");
        short type = c.type;
        EXPECT_TRUE(sameValue(setdefault(type, c.text), c.expected));
    }
}

// 65 is the character code of 'A': an `int8_t` handled as a character would render as "A" instead
// of "65".
TEST(Setdefault, SignedByteRendersAsDecimalText)
{
    short type = 2;
    EXPECT_EQ(setdefault(type, "65").convert<std::string>(), "65");
    EXPECT_EQ(setdefault(type, "-1").convert<std::string>(), "-1");
}

TEST_F(RegistryTest, LookupIsExactAndDuplicatesAreRefused)
{
    AbstractVariable* first = CreateVariable(1, 6, 2, "5");
    ASSERT_TRUE(addVariable(first, "Level"));
    AbstractVariable* second = CreateVariable(1, 6, 2, "9");
    EXPECT_FALSE(addVariable(second, "Level"));
    delete second;  // a refused variable stays the caller's

    // The refused duplicate must not have displaced the first entry, and a difference in case or a
    // trailing space makes another name.
    EXPECT_EQ(getVariablePoint("Level"), first);
    EXPECT_EQ(getVariablePoint("level"), nullptr);
    EXPECT_EQ(getVariablePoint("Level "), nullptr);
    Var value;
    first->readItem(value);
    EXPECT_TRUE(sameValue(value, int32_t(5)));
}

TEST_F(RegistryTest, CreateVariableMakesTheKindAskedFor)
{
    AbstractVariable* any = CreateVariable(0, 4, 2, "7");
    AbstractVariable* memory = CreateVariable(1, 12, 0, "text");
    ASSERT_NE(dynamic_cast<AnyVariable*>(any), nullptr);
    ASSERT_NE(dynamic_cast<VirtualVariable*>(memory), nullptr);
    EXPECT_EQ(any->getDataType(), 4);
    EXPECT_EQ(any->getAccess(), 2);
    Var value;
    unsigned short quality = 9;
    any->getValue(value, quality);
    EXPECT_TRUE(sameValue(value, int16_t(7)));
    memory->getValue(value, quality);
    EXPECT_TRUE(sameValue(value, std::string("text")));
    // An unknown kind gives null rather than a fallback variable, so callers have to check the
    // result.
    EXPECT_EQ(CreateVariable(2, 6, 2, "1"), nullptr);
    EXPECT_EQ(getVariablePoint("text"), nullptr);  // nothing registered
    // Neither variable was given to the registry, so the test still owns both.
    delete any;
    delete memory;
}

// Both listing calls add to the vector they are given without clearing it, so a caller that reuses
// a vector keeps its old entries.
TEST_F(RegistryTest, ListingAppendsEveryEntry)
{
    AbstractVariable* a = CreateVariable(0, 1, 0, "");
    AbstractVariable* b = CreateVariable(1, 1, 0, "");
    ASSERT_TRUE(addVariable(a, "A"));
    ASSERT_TRUE(addVariable(b, "B"));

    std::vector<std::string> names{"kept"};
    getVariableAllNames(names);
    // Sorted because the order of the listing is not part of the contract; the pointer check below
    // accepts either order for the same reason.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "kept"}));

    std::vector<AbstractVariable*> variables{nullptr};
    getAllVariable(variables);
    ASSERT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables[0], nullptr);
    EXPECT_TRUE((variables[1] == a && variables[2] == b) || (variables[1] == b && variables[2] == a));
}

// Only `stranger`, whose removal is refused, is deleted here; `a`, `b` and `c` are left to the
// registry once added and must not be touched after their removal.
TEST_F(RegistryTest, RemovalByNameByPointerAndAll)
{
    AbstractVariable* a = CreateVariable(0, 1, 0, "");
    AbstractVariable* b = CreateVariable(0, 1, 0, "");
    AbstractVariable* c = CreateVariable(0, 1, 0, "");
    ASSERT_TRUE(addVariable(a, "A"));
    ASSERT_TRUE(addVariable(b, "B"));
    ASSERT_TRUE(addVariable(c, "C"));

    EXPECT_TRUE(remoteVariableByName("A"));
    EXPECT_FALSE(remoteVariableByName("A"));
    EXPECT_EQ(getVariablePoint("A"), nullptr);

    EXPECT_TRUE(remoteVariableByPoint(b));
    EXPECT_EQ(getVariablePoint("B"), nullptr);
    AbstractVariable* stranger = CreateVariable(0, 1, 0, "");
    EXPECT_FALSE(remoteVariableByPoint(stranger));
    delete stranger;

    // Only "C" is still registered at this point.
    removeAllVariable();
    std::vector<std::string> names;
    getVariableAllNames(names);
    EXPECT_TRUE(names.empty());
}

TEST(AnyVariable, InitialQualityFollowsAccess)
{
    const struct {
        unsigned short access;
        unsigned short quality;
    } cases[] = {{0, QUALITY_UNCERTAIN}, {1, QUALITY_GOOD}, {2, QUALITY_UNCERTAIN}};
    for (const auto& c : cases) {
        AnyVariable variable(5, c.access, uint16_t(3));
        Var value;
        unsigned short quality = 9;
        variable.getValue(value, quality);
        EXPECT_EQ(quality, c.quality) << "access " << c.access;
        EXPECT_TRUE(sameValue(value, uint16_t(3)));
    }
}

// A bad reading changes the quality but not the value: 99 is discarded and 10 stays readable,
// marked bad, until the next good reading brings 11.
TEST(AnyVariable, BadQualityKeepsTheLastValue)
{
    AnyVariable variable(6, 2, int32_t(0));
    Var reading = int32_t(10);
    unsigned short good = QUALITY_GOOD, bad = QUALITY_BAD;
    variable.setValue(reading, good);
    Var lost = int32_t(99);
    variable.setValue(lost, bad);

    Var value;
    unsigned short quality = 0;
    variable.getValue(value, quality);
    EXPECT_TRUE(sameValue(value, int32_t(10)));
    EXPECT_EQ(quality, QUALITY_BAD);

    Var next = int32_t(11);
    variable.setValue(next, good);
    variable.getValue(value, quality);
    EXPECT_TRUE(sameValue(value, int32_t(11)));
    EXPECT_EQ(quality, QUALITY_GOOD);

    Var untouched = std::string("untouched");
    EXPECT_FALSE(variable.readItem(untouched));  // reading never goes to the device
    EXPECT_TRUE(sameValue(untouched, std::string("untouched")));
}

// The variable is declared with type 5 but must hold each reading in the reading's own type,
// unconverted: 1 << 40, for example, would not survive narrowing to 32 bits. Neighbouring rows of
// equal type and of different type cover both ways of replacing the held value.
TEST(AnyVariable, EachStoredReadingKeepsItsOwnTypeAndValue)
{
    // Readings as a driver hands them on: one value rewritten between calls,
    // of the same type or another; text, empty and NaN among them.
    const Var readings[] = {uint16_t(1),        uint16_t(65535),     int64_t(-5),   int64_t(1) << 40,
                            double(NAN),        double(0.25),        float(-1.5f),  std::string("long text, longer than any small buffer"),
                            std::string("t"),   Var(),               true,          false,
                            int8_t(-128),       Poco::UInt64(~0ull), uint16_t(7)};
    AnyVariable variable(5, 2, uint16_t(0));
    Var reading;
    std::vector<Var> readOut;
    unsigned short quality = QUALITY_GOOD;
    for (const Var& next : readings) {
        reading = next;
        variable.setValue(reading, quality);
        reading = uint16_t(12345);  // the driver's next decode: the variable keeps what it took
        Var held;
        unsigned short heldQuality = 0;
        variable.getValue(held, heldQuality);
        // NaN is unequal to itself under `==`, so this needs `sameValue`, which has to accept two
        // NaNs as the same.
        EXPECT_TRUE(sameValue(held, next)) << tagstore_test::describe(next);
        EXPECT_EQ(heldQuality, QUALITY_GOOD);
        readOut.push_back(held);
    }
    // Values read out before are copies: later readings left them alone.
    for (size_t i = 0; i < readOut.size(); ++i)
        EXPECT_TRUE(sameValue(readOut[i], readings[i])) << i;
}

TEST(ValueSlot, StoringReusesNothingAnotherValueCanSee)
{
    Var target = uint16_t(1);
    Var copyBefore = target;
    // Same type as the value already held, the case where overwriting in place would also change
    // `copyBefore`.
    storeValue(target, uint16_t(2));
    EXPECT_TRUE(sameValue(target, uint16_t(2)));
    EXPECT_TRUE(sameValue(copyBefore, uint16_t(1)));
    storeValue(target, int16_t(-2));  // another type: replaced
    EXPECT_TRUE(sameValue(target, int16_t(-2)));

    const Var source = std::string("abc");
    Var text = std::string("previous");
    Var textBefore = text;
    copyValue(text, source);
    EXPECT_TRUE(sameValue(text, std::string("abc")));
    EXPECT_TRUE(sameValue(textBefore, std::string("previous")));
    EXPECT_TRUE(sameValue(source, std::string("abc")));
    // Copying an empty Var empties the target; it does not leave "abc" behind.
    copyValue(text, Var());
    EXPECT_TRUE(text.isEmpty());
}

// `itemWrites` separates the two ways to fail: a read-only or unbound variable returns false
// before the item is called (0 writes), while a refusing item has been asked once. Either way
// value and quality stay as they were.
TEST(AnyVariable, WriteItemGoesThroughTheBoundItem)
{
    const struct {
        const char* what;
        unsigned short access;
        bool bind;
        bool itemAccepts;
        bool result;
        int itemWrites;
    } cases[] = {
        {"read only", 0, true, true, false, 0},
        {"no item", 2, false, true, false, 0},
        {"accepted", 2, true, true, true, 1},
        {"refused", 1, true, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the variable, which is given its address, so that the item is destroyed
        // after it.
        TestItem item(c.itemAccepts);
        AnyVariable variable(5, c.access, uint16_t(1));
        if (c.bind)
            variable.adpaterIOEvent(&item);
        Var before;
        unsigned short qualityBefore = 0;
        variable.getValue(before, qualityBefore);

        EXPECT_EQ(variable.writeItem(uint16_t(42)), c.result);
        EXPECT_EQ(item.writes, c.itemWrites);

        Var value;
        unsigned short quality = 9;
        variable.getValue(value, quality);
        // An accepted write shows up in the variable at once, with good quality, without waiting
        // for a reading through `setValue`.
        if (c.result) {
            EXPECT_TRUE(sameValue(item.last, uint16_t(42)));
            EXPECT_TRUE(sameValue(value, uint16_t(42)));
            EXPECT_EQ(quality, QUALITY_GOOD);
        } else {
            EXPECT_TRUE(sameValue(value, before));
            EXPECT_EQ(quality, qualityBefore);
        }
    }
}

// One item is bound at a time: the write reaches the second only, not both.
TEST(AnyVariable, LaterBindingReplacesTheEarlierOne)
{
    TestItem first, second;
    AnyVariable variable(11, 2, 0.0);
    variable.adpaterIOEvent(&first);
    variable.adpaterIOEvent(&second);
    EXPECT_TRUE(variable.writeItem(2.5));
    EXPECT_EQ(first.writes, 0);
    EXPECT_EQ(second.writes, 1);
}

// Unlike `AnyVariable`, a value arriving with bad quality is stored, and `readItem` succeeds by
// returning what is held in memory.
TEST(VirtualVariable, AlwaysGoodAndWritableInMemory)
{
    VirtualVariable variable(6, 0, int32_t(1));
    Var reading = int32_t(5);
    unsigned short quality = QUALITY_BAD;
    variable.setValue(reading, quality);
    // `setValue` writes back through its quality argument, so the caller's variable changes from
    // bad to good.
    EXPECT_EQ(quality, QUALITY_GOOD);

    Var value;
    quality = 0;
    variable.getValue(value, quality);
    EXPECT_TRUE(sameValue(value, int32_t(5)));
    EXPECT_EQ(quality, QUALITY_GOOD);

    EXPECT_TRUE(variable.writeItem(int32_t(6)));  // memory only: no access check
    EXPECT_TRUE(variable.readItem(value));
    EXPECT_TRUE(sameValue(value, int32_t(6)));
}
