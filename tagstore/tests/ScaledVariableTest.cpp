/*
 * Tests scaled and single-bit variables on top of a reference variable whose driver is a recording
 * item. For reads, a raw value is fed into the reference and the derived value is checked; for
 * writes, the raw value that reaches the item is checked, with its holder type. Other tests cover
 * refused writes, bad quality, values that cannot be converted, and threads writing different bits
 * at once.
 */
#include "Fixtures.h"

#include "tagstore/ScaledVariables.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Poco::Dynamic::Var;
using tagstore_test::RegistryTest;
using tagstore_test::sameValue;
using tagstore_test::TestItem;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A driver-fed reference variable with an item that accepts writes.
struct Reference {
    // The item is bound first, so writes through the reference work as soon as it is built. Access
    // 2 lets them through. With a quality other than good, the raw value is not stored and the
    // variable stays empty.
    Reference(_VAR_TYPE type, const Var& raw, unsigned short quality = QUALITY_GOOD) : variable(type, 2, Var())
    {
        variable.adpaterIOEvent(&item);
        feed(raw, quality);
    }
    // Takes a copy because setValue swaps the old value into its argument.
    void feed(Var raw, unsigned short quality = QUALITY_GOOD) { variable.setValue(raw, quality); }
    // Asks the reference itself, to tell its stored value from the last one the item accepted.
    Var held()
    {
        Var value;
        unsigned short quality = 0;
        variable.getValue(value, quality);
        return value;
    }

    // The variable keeps this item's address, so both live in one object.
    TestItem item;
    AnyVariable variable;
};

// The cases fill this by position, so the order of the fields matters.
struct Scaling {
    float originalMin, originalMax, targetMin, targetMax, offset;
};

// The bounds are set in a second step because the constructor takes only the offset. The result
// points to the reference and must not be used after it is gone.
std::unique_ptr<ScaleVariable> makeScaled(AbstractVariable* reference, const Scaling& s, unsigned short access = 2)
{
    auto variable = std::make_unique<ScaleVariable>(reference, access, s.offset);
    variable->setScaling(s.originalMin, s.originalMax, s.targetMin, s.targetMax);
    return variable;
}

}  // namespace

TEST(ScaleVariable, ReadsTheReferenceScaled)
{
    // Multiplied by the target span 1 + 2^-23 and lowered by 1, this lands 31 * 2^-75 above the
    // midpoint between two floats, so it must round up. Rounding the product to double first loses
    // that excess and leaves an exact tie, which goes to the even float below.
    const double fmaInput = 1 + std::ldexp(1.0, -29) + 31 * std::ldexp(1.0, -52);
    // With equal original bounds of 5 the divisor is 0: 5 gives 0/0, which is NaN, while 6 and 4
    // give infinity with the sign of the difference. Equal target bounds are harmless for reading:
    // 0.3 * 0 + 7 is 7. In the offset case 50 scales to 500 and the offset of 10 is added last.
    const struct {
        const char* what;
        Scaling scaling;
        Var raw;
        float expected;
    } cases[] = {
        {"0..4095 to 0..100", {0, 4095, 0, 100, 0}, uint16_t(2048), 50.0122108f},
        {"offset", {0, 100, 0, 1000, 10}, int16_t(50), 510.0f},
        {"numeric text", {0, 100, 0, 1000, 0}, std::string("25"), 250.0f},
        // Rounding twice (product, then sum) would give 0x1.04p-23: the
        // multiply-add must round once.
        {"one rounding", {0, 1, -1, std::ldexp(1.0f, -23), 0}, fmaInput, 0x1.040002p-23f},
        {"equal original bounds, at the bound", {5, 5, 0, 100, 0}, 5.0, kNaN},
        {"equal original bounds, above", {5, 5, 0, 100, 0}, 6.0, kInf},
        {"equal original bounds, below", {5, 5, 0, 100, 0}, 4.0, -kInf},
        {"equal target bounds", {0, 100, 7, 7, 0}, 30.0, 7.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The type is 11 in all cases although the raw values differ; the conversion goes by what
        // the value holds, not by the declared type.
        Reference reference(11, c.raw);
        auto scaled = makeScaled(&reference.variable, c.scaling);
        Var value;
        unsigned short quality = 0;
        scaled->getValue(value, quality);
        EXPECT_EQ(quality, QUALITY_GOOD);
        EXPECT_TRUE(sameValue(value, c.expected));
        Var again;
        // readItem computes through getValue as well and returns true only for good quality.
        EXPECT_TRUE(scaled->readItem(again));
        EXPECT_TRUE(sameValue(again, c.expected));
    }
}

TEST(ScaleVariable, WritesTheRawValueInTheReferenceType)
{
    // 50 on 0..100 is 2047.5 on 0..4095, and the fraction is dropped. With the offset, 510 - 10 =
    // 500 maps to 50. For type 4, 1e10 first becomes 0x7FFFFFFF, whose low 16 bits are -1; for
    // type 5, 100000 - 65536 leaves 34464, but -100 stops at 0 before it is narrowed.
    const struct {
        const char* what;
        Scaling scaling;
        _VAR_TYPE referenceType;
        Var written;
        Var expectedRaw;
    } cases[] = {
        {"clamped to the top", {0, 4095, 0, 100, 0}, 5, 150, uint16_t(4095)},
        {"clamped to the bottom", {0, 4095, 0, 100, 0}, 5, -10, uint16_t(0)},
        {"truncated toward zero", {0, 4095, 0, 100, 0}, 5, 50, uint16_t(2047)},
        {"offset", {0, 100, 0, 1000, 10}, 5, 510, uint16_t(50)},
        {"float reference", {0, 100, 0, 1000, 0}, 10, 250.0, 25.0f},
        {"double reference", {0, 100, 0, 1000, 0}, 11, 250.0f, 25.0},
        {"negative int64", {-1000, 1000, -100, 100, 0}, 8, -50, int64_t(-500)},
        {"int32 reference held as int64", {-1000, 1000, -100, 100, 0}, 6, -50, int64_t(-500)},
        {"int16 saturates at int32 then keeps 16 bits", {0, 1e10f, 0, 1, 0}, 4, 1, int16_t(-1)},
        {"uint16 keeps the low 16 bits", {0, 100000, 0, 1, 0}, 5, 1, uint16_t(34464)},
        {"uint16 of a negative is 0", {-100, 100, 0, 1, 0}, 5, 0, uint16_t(0)},
        {"uint64 saturates", {0, 1e30f, 0, 1, 0}, 7, 1, uint64_t(UINT64_MAX)},
        {"int64 saturates", {-1e30f, 0, 0, 1, 0}, 8, 0, int64_t(INT64_MIN)},
        {"other types as int16", {0, 100, 0, 100, 0}, 2, std::string("42"), int16_t(42)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reference reference(c.referenceType, 0);
        auto scaled = makeScaled(&reference.variable, c.scaling);
        EXPECT_TRUE(scaled->writeItem(c.written));
        // Exactly one write per call, even when the value was clamped.
        EXPECT_EQ(reference.item.writes, 1);
        EXPECT_TRUE(sameValue(reference.item.last, c.expectedRaw));
    }
}

TEST(ScaleVariable, KeepsTheClampedValueWhenTheReferenceGoesBad)
{
    Reference reference(5, uint16_t(0));
    auto scaled = makeScaled(&reference.variable, {0, 4095, 0, 100, 0});
    // 150 is above the target maximum, so 100 is stored and 4095 goes to the driver.
    ASSERT_TRUE(scaled->writeItem(150));
    // The raw 1 is dropped because of the bad quality; only the quality changes.
    reference.feed(uint16_t(1), QUALITY_BAD);

    Var value;
    unsigned short quality = 0;
    scaled->getValue(value, quality);
    EXPECT_EQ(quality, QUALITY_BAD);
    EXPECT_TRUE(sameValue(value, 100.0f));
    // A false result does not mean an untouched argument: the last value is still delivered.
    EXPECT_FALSE(scaled->readItem(value));
    EXPECT_TRUE(sameValue(value, 100.0f));
}

TEST(ScaleVariable, RefusedWritesChangeNothing)
{
    // A factor of 10 between raw and scaled keeps the expected numbers easy to follow.
    const Scaling usual{0, 100, 0, 1000, 0};
    {
        SCOPED_TRACE("NaN written");
        Reference reference(5, uint16_t(0));
        auto scaled = makeScaled(&reference.variable, usual);
        EXPECT_FALSE(scaled->writeItem(kNaN));
        EXPECT_EQ(reference.item.writes, 0);
    }
    {
        SCOPED_TRACE("equal target bounds");
        Reference reference(5, uint16_t(0));
        // Even 7, the only value in range, cannot be mapped back: the division is 0 / 0, and the
        // result is not finite.
        auto scaled = makeScaled(&reference.variable, {0, 100, 7, 7, 0});
        EXPECT_FALSE(scaled->writeItem(7));
        EXPECT_EQ(reference.item.writes, 0);
    }
    {
        SCOPED_TRACE("read only");
        Reference reference(5, uint16_t(0));
        auto scaled = makeScaled(&reference.variable, usual, 0);
        EXPECT_FALSE(scaled->writeItem(5));
        EXPECT_EQ(reference.item.writes, 0);
    }
    {
        SCOPED_TRACE("reference refuses");
        Reference reference(5, uint16_t(20));
        reference.item.accept = false;
        auto scaled = makeScaled(&reference.variable, usual);
        Var value;
        unsigned short quality = 0;
        // A first read is needed so that there is a stored value, 20 * 10, for the refused write
        // to leave alone.
        scaled->getValue(value, quality);  // stores 200
        EXPECT_FALSE(scaled->writeItem(500));
        // Here the driver was asked and said no, unlike in the cases above, which stop earlier.
        EXPECT_EQ(reference.item.writes, 1);
        // With good quality getValue would compute 200 from the reference again and hide a wrongly
        // stored 500. Bad quality makes it return what is stored.
        reference.feed(uint16_t(0), QUALITY_BAD);
        scaled->getValue(value, quality);
        EXPECT_TRUE(sameValue(value, 200.0f));
        // Neither the refused 50 nor the 0 fed with bad quality replaced the reference's value.
        EXPECT_TRUE(sameValue(reference.held(), uint16_t(20)));
    }
}

TEST(ScaleVariable, WithoutReferenceReportsBadQuality)
{
    auto scaled = makeScaled(nullptr, {0, 100, 0, 1000, 0});
    // A text value is used because the variable itself would deliver a float, so any write to the
    // argument would show.
    Var value = std::string("untouched");
    unsigned short quality = 0;
    scaled->getValue(value, quality);
    EXPECT_EQ(quality, QUALITY_BAD);
    EXPECT_TRUE(sameValue(value, std::string("untouched")));
    EXPECT_FALSE(scaled->readItem(value));
    EXPECT_TRUE(sameValue(value, std::string("untouched")));
    EXPECT_FALSE(scaled->writeItem(5));
}

TEST(ScaleVariable, UnconvertibleValuesRaiseConversionErrors)
{
    Reference reference(12, std::string("not a number"));
    auto scaled = makeScaled(&reference.variable, {0, 100, 0, 1000, 0});
    Var value;
    unsigned short quality = 0;
    EXPECT_THROW(scaled->getValue(value, quality), Poco::Exception);
    // An empty reference of good quality is an error too, not a zero.
    reference.feed(Var());
    EXPECT_THROW(scaled->getValue(value, quality), Poco::Exception);
    // The written value is converted before the driver is called, so the exception leaves the
    // device alone.
    EXPECT_THROW(scaled->writeItem(Var()), Poco::Exception);
    EXPECT_EQ(reference.item.writes, 0);
}

TEST(BitwiseVariable, ReadsAndWritesOneBit)
{
    const uint64_t allOnes = UINT64_MAX;
    // Bits above and below the 32-bit boundary, so that a shift or mask done in 32 bits would give
    // a different result.
    const uint64_t bit40Pattern = (uint64_t(1) << 40) | 0xF0F0;
    // Each case writes the opposite of the bit it reads, so the check at the end can expect the
    // negated bit. Clearing bit 31 of all ones must leave the upper half set. For the signed
    // types, -32768 with bit 0 set is -32767, and -1 with its top bit cleared is the type's
    // maximum. The written raw value may have a wider holder than the value read, such as int64
    // for type 6.
    const struct {
        const char* what;
        _VAR_TYPE referenceType;
        Var raw;
        unsigned char bit;
        bool expectedBit;
        Var written;
        Var expectedRaw;
    } cases[] = {
        {"bit 3 of 8", 5, uint16_t(8), 3, true, false, uint16_t(0)},
        {"bit 40 only", 9, bit40Pattern, 40, true, false, uint64_t(0xF0F0)},
        {"bit 31 of all ones", 9, allOnes, 31, true, false, uint64_t(0xFFFFFFFF7FFFFFFF)},
        {"bit 70 is bit 6", 5, uint16_t(0), 70, false, true, uint16_t(64)},
        {"int16 bit 15 set, cleared", 4, int16_t(-32768), 15, true, false, int16_t(0)},
        {"int16 bit 15 set, other bit", 4, int16_t(-32768), 0, false, true, int16_t(-32767)},
        {"negative int8", 2, int8_t(-128), 7, true, false, int16_t(0)},
        {"negative int32 written as int64", 6, int32_t(-1), 31, true, false, int64_t(0x7FFFFFFF)},
        {"negative int64 written as int64", 8, int64_t(-1), 63, true, false, int64_t(0x7FFFFFFFFFFFFFFF)},
        {"bit beyond a uint32 is dropped", 7, uint32_t(1), 40, false, true, uint64_t(1)},
        {"numeric text", 7, std::string("5"), 2, true, false, uint64_t(1)},
        {"empty written is false", 5, uint16_t(1), 0, true, Var(), uint16_t(0)},
        {"text written as bool", 5, uint16_t(0), 1, false, std::string("1"), uint16_t(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reference reference(c.referenceType, c.raw);
        BitwiseVariable bit(&reference.variable, c.bit, false);
        // Fixed for all bit variables, whatever type the reference has.
        EXPECT_EQ(bit.getDataType(), 1);
        EXPECT_EQ(bit.getAccess(), 1);

        Var value;
        unsigned short quality = 0;
        bit.getValue(value, quality);
        EXPECT_EQ(quality, QUALITY_GOOD);
        EXPECT_TRUE(sameValue(value, c.expectedBit));

        EXPECT_TRUE(bit.writeItem(c.written));
        EXPECT_TRUE(sameValue(reference.item.last, c.expectedRaw));
        // readItem returns the bit stored by the write and does not look at the reference again.
        // In the case of bit 40 on type 7 it is therefore true although the raw value is still 1.
        EXPECT_TRUE(bit.readItem(value));
        EXPECT_TRUE(sameValue(value, !c.expectedBit));
    }
}

// A memory variable of every signed type, as a project default makes it:
// the result of a bit write is a value of the variable's own type, so the
// sign survives, whichever bit is written.
TEST_F(RegistryTest, BitWritesKeepSignedReferencesInTheirOwnRange)
{
    // Clearing bit 3 of -1 takes away 8 and gives -9. Setting the top bit of 0 gives the type's
    // minimum, as in bit 7 of type 2 for -128. Bit 40 lies outside type 6, but the sign extension
    // of -2 has it set already, so the write changes nothing.
    const struct {
        _VAR_TYPE type;
        const char* defaultText;
        unsigned char bit;
        bool written;
        Var expected;
    } cases[] = {
        {2, "-1", 3, false, int16_t(-9)},
        {4, "-1", 3, false, int16_t(-9)},
        {6, "-1", 3, false, int64_t(-9)},
        {8, "-1", 3, false, int64_t(-9)},
        {2, "0", 7, true, int16_t(-128)},
        {4, "0", 15, true, int16_t(-32768)},
        {6, "0", 31, true, int64_t(INT32_MIN)},
        {8, "0", 63, true, int64_t(INT64_MIN)},
        {2, "-128", 7, false, int16_t(0)},
        {6, "-2", 40, true, int64_t(-2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ": " + c.defaultText + ", bit " + std::to_string(c.bit) + " <- " +
                     std::to_string(c.written));
        // Frees the name for the next case. The bit variable of the previous round is already gone
        // by then, so it does not outlive its reference.
        removeAllVariable();
        ASSERT_TRUE(addVariable(CreateVariable(1, c.type, 2, c.defaultText), "Signed"));
        std::unique_ptr<BitwiseVariable> bit(CreateBitwiseVariable("Signed", c.bit));
        ASSERT_TRUE(bit->writeItem(c.written));

        Var value;
        unsigned short quality = 0;
        getVariablePoint("Signed")->getValue(value, quality);
        // A memory variable keeps the holder it is given, so type 2 is expected as int16 and type
        // 6 as int64.
        EXPECT_TRUE(sameValue(value, c.expected));
        // getValue works the bit out from the reference again, so this checks the stored number
        // and not just the remembered bit.
        bit->getValue(value, quality);
        EXPECT_TRUE(sameValue(value, c.written));
    }
}

TEST(BitwiseVariable, BadReferenceQualityKeepsTheLastBitAndRefusesWrites)
{
    Reference reference(5, uint16_t(8));
    BitwiseVariable bit(&reference.variable, 3, false);
    Var value;
    unsigned short quality = 0;
    // This read stores the true that is expected again below; the variable starts out as false.
    bit.getValue(value, quality);
    ASSERT_TRUE(sameValue(value, true));

    // The bad reading is 0, so a bit computed from it would be false.
    reference.feed(uint16_t(0), QUALITY_BAD);
    bit.getValue(value, quality);
    EXPECT_EQ(quality, QUALITY_BAD);
    EXPECT_TRUE(sameValue(value, true));
    // A bit write has to combine the new bit with the rest of the reference's value, and it is
    // refused while that value's quality is not good.
    EXPECT_FALSE(bit.writeItem(false));
    EXPECT_EQ(reference.item.writes, 0);
}

TEST(BitwiseVariable, RefusedOrImpossibleWrites)
{
    {
        SCOPED_TRACE("no reference");
        BitwiseVariable bit(nullptr, 0, false);
        Var value = std::string("untouched");
        unsigned short quality = 0;
        bit.getValue(value, quality);
        EXPECT_EQ(quality, QUALITY_BAD);
        EXPECT_TRUE(sameValue(value, std::string("untouched")));
        EXPECT_FALSE(bit.writeItem(true));
    }
    {
        SCOPED_TRACE("reference refuses");
        Reference reference(5, uint16_t(0));
        reference.item.accept = false;
        BitwiseVariable bit(&reference.variable, 0, false);
        EXPECT_FALSE(bit.writeItem(true));
        Var value;
        // The result is ignored; what counts is that the stored bit is still the initial false and
        // not the refused true.
        bit.readItem(value);
        EXPECT_TRUE(sameValue(value, false));
    }
    // The raw value must fit an unsigned 64-bit number: 2e19 is above its limit of about 1.8e19.
    // Negative integers work, as tested above, but negative doubles and negative text raise an
    // error.
    const struct {
        const char* what;
        Var raw;
    } unconvertible[] = {
        {"negative double", -1.0},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"too large a double", 2e19},
        {"empty", Var()},
        {"negative text", std::string("-1")},
    };
    for (const auto& c : unconvertible) {
        SCOPED_TRACE(c.what);
        Reference reference(11, c.raw);
        BitwiseVariable bit(&reference.variable, 0, false);
        Var value;
        unsigned short quality = 0;
        EXPECT_THROW(bit.getValue(value, quality), Poco::Exception);
        // Writing reads the reference first, so it fails on the same raw values, before anything
        // is sent.
        EXPECT_THROW(bit.writeItem(true), Poco::Exception);
        EXPECT_EQ(reference.item.writes, 0);
    }
}

namespace {

// A register on a device: holds its value under its own lock and yields in
// the middle of every write, so an unserialised read-modify-write by two
// bit variables would lose changes.
class SlowRegister : public IOEvent {
public:
    bool read(Var& value) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        value = value_;
        return true;
    }
    bool write(const Var& value) override
    {
        // Gives up the processor before taking the lock, so other writers can run between a bit
        // variable's read and its store.
        std::this_thread::yield();
        std::lock_guard<std::mutex> hold(mutex_);
        value_ = value;
        return true;
    }

private:
    // Guards single reads and writes only. It does not join a read to the write that follows, so
    // that has to be ensured by the bit variables.
    std::mutex mutex_;
    Var value_;
};

}  // namespace

TEST(BitwiseVariable, ConcurrentWritersOfDifferentBitsLoseNothing)
{
    SlowRegister device;
    // Access 1 gives good quality from the start, so bit writes are accepted without a first
    // reading.
    AnyVariable reference(9, 1, uint64_t(0));
    reference.adpaterIOEvent(&device);

    // One thread per bit, all sharing the same reference value.
    constexpr int kBits = 16;
    constexpr int kRounds = 200;
    std::vector<std::unique_ptr<BitwiseVariable>> bits;
    for (int i = 0; i < kBits; ++i)
        bits.push_back(std::make_unique<BitwiseVariable>(&reference, static_cast<unsigned char>(i), false));

    std::vector<std::thread> writers;
    for (int i = 0; i < kBits; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them.
        writers.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                bits[i]->writeItem(false);
                // Every thread ends by setting its bit, so the final value is known however the
                // threads interleave: all 16 bits set. One lost update after that would leave a 0.
                bits[i]->writeItem(true);
            }
        });
    }
    // All writers must have finished before the value is read and before the shared objects are
    // destroyed.
    for (auto& writer : writers)
        writer.join();

    Var value;
    unsigned short quality = 0;
    reference.getValue(value, quality);
    EXPECT_TRUE(sameValue(value, uint64_t(0xFFFF)));
}

TEST_F(RegistryTest, CreatedScaledAndBitVariablesFindTheirReferenceByName)
{
    // 8 serves both readers below: it scales to a round number and has only bit 3 set.
    ASSERT_TRUE(addVariable(CreateVariable(1, 5, 2, "8"), "Raw"));

    std::unique_ptr<ScaleVariable> scaled(CreateScaleVariable("Raw", 1.0f, 2));
    // CreateScaleVariable sets only the name, offset and access. With these bounds 8 becomes 80,
    // and the offset adds 1.
    scaled->setScaling(0, 10, 0, 100);
    EXPECT_EQ(scaled->getDataType(), 10);
    EXPECT_EQ(scaled->getAccess(), 2);
    Var value;
    unsigned short quality = 0;
    scaled->getValue(value, quality);
    EXPECT_TRUE(sameValue(value, 81.0f));

    std::unique_ptr<BitwiseVariable> bit(CreateBitwiseVariable("Raw", 3));
    EXPECT_TRUE(bit->readItem(value));
    EXPECT_TRUE(sameValue(value, false));  // the initial value
    // getValue computes the bit from the reference, which readItem above did not do.
    bit->getValue(value, quality);
    EXPECT_TRUE(sameValue(value, true));

    // Names are case-sensitive: "raw" finds nothing, yet a variable is still created, without a
    // reference.
    std::unique_ptr<ScaleVariable> orphan(CreateScaleVariable("raw", 0, 2));
    orphan->getValue(value, quality);
    EXPECT_EQ(quality, QUALITY_BAD);
}
