// The board driver's connections, items and register groups: the Modbus
// ones without the serial lock-out (a board group is never given a lock-out
// table, so a response timeout only restores the link), plus the scaling of
// the board's analogue channels. Its eight analogue inputs are input
// registers 0 to 7, its eight analogue outputs holding registers 32 to 39.
#pragma once

#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBGroup.h"
#include "modbuscommon/MBItem.h"
#include "plugin_abi/DriverInterfaces.h"

#include <atomic>
#include <cstdint>
#include <vector>

// Channel-type tables of the plug-in, indexed by channel number: every board
// task's set-up stores its channels' type codes here, and every input
// register group scales with AI_Type. Entries are whole 16-bit atomics, as a
// later task's set-up may run while an earlier task already polls.
constexpr unsigned kAnalogueChannels = 8;
PLUGIN_API extern std::atomic<uint16_t> AI_Type[kAnalogueChannels];
PLUGIN_API extern std::atomic<uint16_t> AO_Type[kAnalogueChannels];

using YKBaseConnecter = MBBaseConnecter;
using YKRTUConnecter = MBRTUConnecter;
using YKItem = MBItem;
using YKBaseGroup = MBBaseGroup;
using YKDiscretes_Input = MBDiscretes_Input;
using YKCoils = MBCoils;

// The divisor of a reading of an analogue input of `aiType`: 1000 for 6, 8,
// 9, 13, 26 and 29, 10000 for 5 and 10, 0 (none) for any other code.
float analogueInputFactor(uint16_t aiType);
// The register an analogue output value `engineering` is sent as: the
// single-precision product with 1000, cut toward zero to a signed 32-bit
// integer and to its low 16 bits. False when the product is not a number
// or lies outside the signed 32-bit range.
bool analogueOutputRegister(float engineering, uint16_t& reg);

// Input registers; a poll hands an item of data type 4 or 5 at address 0 to
// 7 the reading (signed or unsigned) divided by its channel's factor, as a
// float. A channel whose AI type has no factor, and every other item, is
// decoded as a Modbus input register.
class YKInput_Registers : public MBInput_Registers {
public:
    using MBInput_Registers::MBInput_Registers;

protected:
    void decodePolled(const MBItem& item, const uint16_t* words, Poco::Dynamic::Var& value) const override;
    // The register and, for a scaled channel, its AI type (which another
    // board task's set-up may change while this group polls).
    uint64_t readingKey(const MBItem& item, const uint16_t* words) const override;
    bool keyedByAnswer() const override { return false; }
};

// Holding registers; a poll hands an item of data type 4 or 5 at address
// 32 to 39 the register (signed or unsigned) divided by 1000, as a float.
// A write to an address 32 to 39 of any data type but 6 to 11 takes the
// value as a float (text read as a 32-bit float) and sends it times 1000
// with function 6; a product outside the signed 32-bit range is refused
// and nothing is sent.
class YKHolding_Registers : public MBHolding_Registers {
public:
    using MBHolding_Registers::MBHolding_Registers;
    void addItem(MBItem* item) override;

protected:
    void decodePolled(const MBItem& item, const uint16_t* words, Poco::Dynamic::Var& value) const override;
    std::vector<uint16_t> encode(const MBItem& item, const Poco::Dynamic::Var& value) const override;
};
