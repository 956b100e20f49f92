/*
 * Converts between raw registers and engineering values for the board's analogue channels and
 * leaves other items to the base group's decoding and encoding. Polled inputs are divided by a
 * factor chosen through AI_Type, polled outputs by a fixed 1000, and written outputs are
 * multiplied by 1000. The type tables are global atomics read anew at each poll, so a changed type
 * counts from the next poll on.
 */
#include "ykboard/YKGroup.h"

#include "tagstore/ValueSlot.h"

#include <Poco/Exception.h>

#include <cmath>

using Poco::Dynamic::Var;

std::atomic<uint16_t> AI_Type[kAnalogueChannels];
std::atomic<uint16_t> AO_Type[kAnalogueChannels];

namespace {

constexpr int kFirstOutput = 32;
constexpr float kOutputFactor = 1000.0f;

bool scaledType(_VAR_TYPE type)
{
    return type == 4 || type == 5;
}

// Data types 6 to 11 span several registers and are never scaled on write.
bool wideType(_VAR_TYPE type)
{
    return type >= 6 && type <= 11;
}

bool analogueInput(int address)
{
    return address >= 0 && address < static_cast<int>(kAnalogueChannels);
}

bool analogueOutput(int address)
{
    return address >= kFirstOutput && address < kFirstOutput + static_cast<int>(kAnalogueChannels);
}

float registerValue(const MBItem& item, uint16_t word)
{
    // Type 4 takes the word as signed: 0xF830 gives -2000, whereas type 5 gives 63536.
    return item.dataType() == 4 ? static_cast<float>(static_cast<int16_t>(word)) : static_cast<float>(word);
}

}  // namespace

float analogueInputFactor(uint16_t aiType)
{
    switch (aiType) {
    case 6:
    case 8:
    case 9:
    case 13:
    case 26:
    case 29:
        return 1000.0f;
    case 5:
    case 10:
        return 10000.0f;
    default:
        // Zero stands for "no scaling"; decodePolled() tests for it before dividing.
        return 0.0f;
    }
}

bool analogueOutputRegister(float engineering, uint16_t& reg)
{
    const float product = engineering * kOutputFactor;
    // 2^31 is exact in single precision; the cast below is defined only
    // for products that truncate into the signed 32-bit range.
    if (!std::isfinite(product) || product >= 2147483648.0f || product < -2147483648.0f)
        return false;
    // The fraction is cut off, not rounded, and a negative result wraps to its 16-bit two's
    // complement: -1 gives -1000, sent as 64536.
    reg = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(product)) & 0xFFFF);
    return true;
}

void YKInput_Registers::decodePolled(const MBItem& item, const uint16_t* words, Var& value) const
{
    if (scaledType(item.dataType()) && analogueInput(item.address())) {
        const float factor = analogueInputFactor(AI_Type[item.address()].load());
        if (factor != 0.0f) {
            storeValue(value, registerValue(item, words[0]) / factor);
            return;
        }
    }
    decode(item, words, value);
}

uint64_t YKInput_Registers::readingKey(const MBItem& item, const uint16_t* words) const
{
    const uint64_t key = MBInput_Registers::readingKey(item, words);
    // The channel type goes in above the register's 16 bits, so that a new type changes the key
    // even if the register reads the same.
    if (scaledType(item.dataType()) && analogueInput(item.address()))
        return key | uint64_t{AI_Type[item.address()].load()} << 16;
    return key;
}

void YKHolding_Registers::addItem(MBItem* item)
{
    MBHolding_Registers::addItem(item);
    // Uses the same condition as encode(), so an item takes engineering text exactly where its
    // value will be scaled.
    if (!wideType(item->dataType()) && analogueOutput(item->address()))
        item->setWriteTextType(10);  // an engineering value: "3.25" is 3.25
}

void YKHolding_Registers::decodePolled(const MBItem& item, const uint16_t* words, Var& value) const
{
    if (scaledType(item.dataType()) && analogueOutput(item.address()))
        storeValue(value, registerValue(item, words[0]) / kOutputFactor);
    else
        decode(item, words, value);
}

std::vector<uint16_t> YKHolding_Registers::encode(const MBItem& item, const Var& value) const
{
    if (wideType(item.dataType()) || !analogueOutput(item.address()))
        return MBHolding_Registers::encode(item, value);
    // convert() throws for text that is no number and for an empty value, so such a write ends
    // before a register is produced.
    const float engineering = value.type() == typeid(float) ? value.extract<float>() : value.convert<float>();
    uint16_t reg = 0;
    if (!analogueOutputRegister(engineering, reg))
        throw Poco::RangeException("analogue output value out of range");
    return {reg};
}
