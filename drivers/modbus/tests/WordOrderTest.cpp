// Word-order converters and the item's use of them, without a device.
#include "modbuscommon/MBItem.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstring>

using Poco::Dynamic::Var;

namespace {

// Copies the bytes instead of converting the number, so tests can compare exact bit patterns,
// including those of swapped values that are meaningless as numbers.
uint32_t floatBits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float floatOfBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A variable stand-in that records what the item hands it.
class Recorder : public DataEvent {
public:
    // Keeps value and quality exactly as handed over, with their type, so a test can see whether
    // the item converted anything.
    void setValue(Var& value, unsigned short& quality) override
    {
        last = value;
        lastQuality = quality;
        ++calls;
    }
    // Returns the last recorded pair and so overwrites the caller's quality as well.
    void getValue(Var& value, unsigned short& quality) override
    {
        value = last;
        quality = lastQuality;
    }
    Var last;
    unsigned short lastQuality = 0;
    int calls = 0;
};

}  // namespace

TEST(ModbusWordOrder, ConvertersReverseTheWordsOfTheirType)
{
    // The words 0x5678 and 0x1234 change places, giving 0x12345678 = 305419896. The input is 64
    // bits wide, but the result must have the item's own 32-bit type.
    Var v = Poco::UInt64(0x56781234);  // decoded type 7: first register 0x1234 is the low word
    Unint32Swap(v);
    EXPECT_EQ(v.type(), typeid(Poco::UInt32));
    EXPECT_EQ(v.extract<Poco::UInt32>(), 305419896u);

    // 0x0001 and 0x8000 swap to 0x80000001, which sets the sign bit: the result must come out as a
    // negative number, not as a range error.
    v = Poco::Int64(static_cast<int32_t>(0x00018000));
    Int32Swap(v);
    EXPECT_EQ(v.extract<Poco::Int32>(), static_cast<int32_t>(0x80000001));

    // The four words are reversed as a whole, 1 2 3 4 to 4 3 2 1, while the bytes within each word
    // keep their order.
    v = Poco::Int64(0x0001000200030004);
    Int64Swap(v);
    EXPECT_EQ(v.type(), typeid(long long));
    EXPECT_EQ(v.extract<long long>(), 0x0004000300020001LL);

    v = Poco::UInt64(0xFFFE000000000001ULL);
    Unint64Swap(v);
    EXPECT_EQ(v.extract<unsigned long long>(), 0x000100000000FFFEULL);

    v = floatOfBits(0x0FDB4049);  // registers 0x4049, 0x0FDB as decoded
    Float32Swap(v);
    EXPECT_EQ(floatBits(v.extract<float>()), 0x40490FDBu);
    EXPECT_FLOAT_EQ(v.extract<float>(), 3.14159274f);

    // Only the top word is set, so it ends up lowest. The result is a tiny subnormal number, which
    // is why its bits are compared and not its value.
    v = 1.5;  // 0x3FF8000000000000
    Float64Swap(v);
    uint64_t bits;
    double d = v.extract<double>();
    std::memcpy(&bits, &d, sizeof bits);
    EXPECT_EQ(bits, 0x0000000000003FF8ULL);

    v = Poco::Int16(-2);
    noSwap(v);
    EXPECT_EQ(v.extract<Poco::Int16>(), -2);
}

TEST(ModbusWordOrder, FloatConvertersTakeAnyNumberOrNumericText)
{
    // The rule engine writes doubles and MQTT writes text.
    for (Var v : {Var(3.14159274), Var(std::string("3.14159274")), Var(3.14159274f)}) {
        Float32Swap(v);
        EXPECT_EQ(floatBits(v.extract<float>()), 0x0FDB4049u);
    }
    Var whole = 2;
    Float64Swap(whole);
    EXPECT_EQ(whole.type(), typeid(double));

    Var notANumber = std::string("abc");
    EXPECT_THROW(Float32Swap(notANumber), Poco::Exception);
    Var empty;
    EXPECT_THROW(Float64Swap(empty), Poco::Exception);
    // 2 to the power of 40 has 32 zero low bits, so cutting it short would silently give 0; the
    // converter has to throw instead.
    Var tooBig = Poco::UInt64(1) << 40;
    EXPECT_THROW(Int32Swap(tooBig), Poco::Exception);
}

TEST(ModbusWordOrder, OnlyMultiRegisterTypesWithSwapGetAConverter)
{
    for (_VAR_TYPE type = 0; type <= 13; ++type) {
        EXPECT_EQ(converterFor(type, false), &noSwap) << type;
        // Types 6 to 11 span more than one register. For the others the swap flag has no effect,
        // since there is no word order to change.
        bool multiRegister = type >= 6 && type <= 11;
        EXPECT_EQ(converterFor(type, true) != &noSwap, multiRegister) << type;
    }
}

TEST(ModbusItem, GoodReadingsAreConvertedAndFailuresHandBackTheLastValueAsItIs)
{
    MBItem item(0, 10, true);
    Recorder variable;
    item.adpaterDataEvent(&variable);

    unsigned short status = QUALITY_GOOD;
    item.setValue(floatOfBits(0x0FDB4049), status);
    EXPECT_FLOAT_EQ(variable.last.extract<float>(), 3.14159274f);

    // The variable may hold a value of any type (here text): handing it back
    // with status 2 must neither convert nor throw.
    variable.last = std::string("kept");
    Var last;
    item.getValue(last, status);
    // Set only after getValue(), which replaced the status with the recorder's good quality.
    status = QUALITY_BAD;
    EXPECT_NO_THROW(item.setValue(last, status));
    EXPECT_EQ(variable.last.extract<std::string>(), "kept");
    EXPECT_EQ(variable.lastQuality, QUALITY_BAD);

    // An item without a variable drops the reading quietly, whatever its type.
    MBItem unbound(0, 10, true);
    EXPECT_NO_THROW(unbound.setValue(std::string("x"), status));
}

TEST(ModbusItem, WriteReadsTextByTheItemTypeThenConvertsBeforeSending)
{
    struct Case {
        _VAR_TYPE type;
        bool swap;
        Var value;
        // Both the expected result of write() and whether the write function is called at all: a
        // value that cannot be converted must never reach it.
        bool sent;
        // What the write function receives. 305419896 is 0x12345678 and arrives swapped as
        // 0x56781234; " 12abc" is read as 12, and type 4 has a single register, so its swap flag
        // changes nothing.
        Var expected;
    } cases[] = {
        {7, true, Var(std::string("305419896")), true, Var(Poco::UInt32(0x56781234))},
        {7, true, Var(305419896), true, Var(Poco::UInt32(0x56781234))},
        {4, true, Var(std::string(" 12abc")), true, Var(Poco::Int16(12))},
        {9, false, Var(std::string("18446744073709551615")), true, Var(Poco::UInt64(~0ULL))},
        {4, false, Var(std::string("abc")), false, Var()},
        {6, true, Var(Poco::UInt64(1) << 40), false, Var()},
        {10, true, Var(), false, Var()},
    };
    for (const Case& c : cases) {
        MBItem item(0, c.type, c.swap);
        Var sent;
        bool called = false;
        item.setWriteFunction([&](Var& v) {
            called = true;
            sent = v;
            return true;
        });
        EXPECT_EQ(item.write(c.value), c.sent) << c.type << " " << c.value.toString();
        EXPECT_EQ(called, c.sent);
        if (c.sent) {
            // The type is compared too, because equal text could hide an integer of the wrong
            // width or sign.
            EXPECT_EQ(sent.type(), c.expected.type());
            EXPECT_EQ(sent.toString(), c.expected.toString());
        }
    }
    // Without a write function, write() returns false even for a valid value, and read() likewise
    // reports failure.
    MBItem unboundWrite(0, 4, false);
    EXPECT_FALSE(unboundWrite.write(1));
    Var value;
    EXPECT_FALSE(unboundWrite.read(value));
}
