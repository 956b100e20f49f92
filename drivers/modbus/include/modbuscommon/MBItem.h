// A Modbus item: one configured value of a register group (address and data
// type), bound to one variable. Multi-register values are exchanged least
// significant word first; an item with Swap passes every reading (after
// decoding) and every written value (before encoding) through a converter
// that reverses the word order, so its first register holds the most
// significant word.
#pragma once

#include "plugin_abi/DriverFrame.h"

#include <functional>

// Word-order converters: each replaces the value it is given. The integer
// ones take the value as their integer type (converting it when it holds
// another one); the float ones take any numeric or text value as their
// floating type. A value they cannot take raises Poco's conversion error.
void noSwap(Poco::Dynamic::Var& value);
void Int32Swap(Poco::Dynamic::Var& value);
void Unint32Swap(Poco::Dynamic::Var& value);
void Int64Swap(Poco::Dynamic::Var& value);
void Unint64Swap(Poco::Dynamic::Var& value);
void Float32Swap(Poco::Dynamic::Var& value);
void Float64Swap(Poco::Dynamic::Var& value);

using MBConverter = void (*)(Poco::Dynamic::Var&);

// The converter of an item of `dataType`: a swap converter for 6 to 11 with
// swap set, noSwap otherwise.
MBConverter converterFor(_VAR_TYPE dataType, bool swap);

// A float or double that is not a number: it has no integer or bit form
// (converting it to one is undefined), so only real registers take it.
bool notANumber(const Poco::Dynamic::Var& value);

class MBItem : public driverframe::FrameItem {
public:
    using ReadFunction = std::function<bool(Poco::Dynamic::Var&)>;
    using WriteFunction = std::function<bool(Poco::Dynamic::Var&)>;

    MBItem(int address, _VAR_TYPE dataType, bool swap);

    // The group's single read of this item, without the converter; false
    // when no read function is bound.
    bool read(Poco::Dynamic::Var& value) override;
    // Sends `value` through the group's write: text is first read as the
    // item's write text type (the shared text rules), then the converter applies.
    // False when no write function is bound, the value cannot be converted
    // or the device refused it.
    bool write(const Poco::Dynamic::Var& value) override;
    // Hands a reading to the bound variable; a good reading (status 1)
    // passes through the converter first, the last value handed back with
    // another status is passed on as it is.
    void setValue(Poco::Dynamic::Var value, unsigned short& status) override;

    int address() const { return address_; }
    _VAR_TYPE dataType() const { return dataType_; }
    // Set by the group that holds the item; cleared when that group goes.
    void setReadFunction(ReadFunction function) { readFunction_ = std::move(function); }
    void setWriteFunction(WriteFunction function) { writeFunction_ = std::move(function); }
    // The data type a written text is read as (the item's own by default);
    // a group whose writes take another kind of value sets it.
    void setWriteTextType(_VAR_TYPE type) { writeTextType_ = type; }

private:
    int address_;
    _VAR_TYPE dataType_;
    _VAR_TYPE writeTextType_;
    ReadFunction readFunction_;
    WriteFunction writeFunction_;
    MBConverter converter_;
};
