// A Modbus item: one configured value of a register group (address and data
// type), bound to one variable. Multi-register values are exchanged least
// significant word first; an item with Swap passes every reading (after
// decoding) and every written value (before encoding) through a converter
// that reverses the word order, so its first register holds the most
// significant word.
#pragma once

#include "plugin_abi/DriverFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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
    using Clock = std::chrono::steady_clock;

    // How long after a write through this item a poll's reading is handed
    // on even when it is the one handed on before: the variable stores the
    // written value only after the write has returned here.
    static constexpr std::chrono::seconds kWriteSettle{1};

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
    // Binds the item to another variable, which has none of its readings.
    void adpaterDataEvent(DataEvent* event) override;

    // A poll's good reading, known by `key` (equal keys give equal
    // values): false when the variable already holds the reading of that
    // key with status 1, so there is nothing to hand on.
    bool needsReading(uint64_t key) const { return !holdsReading() || key != readingKey_; }
    // Hands a poll's good reading of `key` to the variable as setValue
    // does (converting `value` in place; the variable may take it over, see
    // DataEvent::setValue), and remembers it unless a write
    // went through this item since kWriteSettle before `pollStart`. Called
    // by the poll with the connection's mutex held.
    void setReading(Poco::Dynamic::Var& value, uint64_t key, Clock::time_point pollStart);
    // Whether the variable holds the last reading handed on with status 1.
    bool holdsReading() const { return holdsReading_.load(std::memory_order_relaxed); }
    // Counted up whenever the item forgets its reading for a reason other
    // than a poll (a write, a failure, a rebinding); set by the group that
    // holds the item, cleared when that group goes.
    void setForgetCounter(std::atomic<unsigned>* counter) { forgetCounter_ = counter; }

    int address() const { return address_; }
    _VAR_TYPE dataType() const { return dataType_; }
    // Set by the group that holds the item; cleared when that group goes.
    void setReadFunction(ReadFunction function) { readFunction_ = std::move(function); }
    void setWriteFunction(WriteFunction function) { writeFunction_ = std::move(function); }
    // The data type a written text is read as (the item's own by default);
    // a group whose writes take another kind of value sets it.
    void setWriteTextType(_VAR_TYPE type) { writeTextType_ = type; }

private:
    void forgetReading();
    // setValue's work on a value the caller already owns.
    void handOn(Poco::Dynamic::Var& value, unsigned short& status);

    int address_;
    _VAR_TYPE dataType_;
    _VAR_TYPE writeTextType_;
    ReadFunction readFunction_;
    WriteFunction writeFunction_;
    MBConverter converter_;
    // The reading the variable holds with status 1 (poll thread only).
    uint64_t readingKey_ = 0;
    std::atomic<bool> holdsReading_{false};
    std::atomic<std::atomic<unsigned>*> forgetCounter_{nullptr};
    // Writes under way through this item and when the last one ended.
    std::atomic<int> writing_{0};
    std::atomic<Clock::rep> writeEnded_{Clock::time_point::min().time_since_epoch().count()};
};
