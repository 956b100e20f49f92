#include "modbuscommon/MBItem.h"

#include "tagstore/TextValue.h"
#include "tagstore/ValueSlot.h"

#include <Poco/Exception.h>

#include <cmath>
#include <cstdint>
#include <cstring>

using Poco::Dynamic::Var;

namespace {

// Exchanges the 16-bit words: w1 w0 -> w0 w1, w3 w2 w1 w0 -> w0 w1 w2 w3.
uint32_t reverseWords(uint32_t v)
{
    return v << 16 | v >> 16;
}

uint64_t reverseWords(uint64_t v)
{
    return (v & 0xFFFF) << 48 | (v >> 16 & 0xFFFF) << 32 | (v >> 32 & 0xFFFF) << 16 | v >> 48;
}

// The value as T: used as it is when it holds exactly a T.
template <class T>
T take(const Var& value)
{
    if (value.type() == typeid(T))
        return value.extract<T>();
    return value.convert<T>();
}

template <class Int, class Bits>
void swapInteger(Var& value)
{
    storeValue(value, static_cast<Int>(reverseWords(static_cast<Bits>(take<Int>(value)))));
}

template <class Real, class Bits>
void swapReal(Var& value)
{
    Real real = take<Real>(value);
    Bits bits;
    std::memcpy(&bits, &real, sizeof bits);
    bits = reverseWords(bits);
    std::memcpy(&real, &bits, sizeof real);
    storeValue(value, real);
}

}  // namespace

void noSwap(Var&) {}

void Int32Swap(Var& value)
{
    swapInteger<int32_t, uint32_t>(value);
}

void Unint32Swap(Var& value)
{
    swapInteger<uint32_t, uint32_t>(value);
}

void Int64Swap(Var& value)
{
    swapInteger<long long, uint64_t>(value);
}

void Unint64Swap(Var& value)
{
    swapInteger<unsigned long long, uint64_t>(value);
}

void Float32Swap(Var& value)
{
    swapReal<float, uint32_t>(value);
}

void Float64Swap(Var& value)
{
    swapReal<double, uint64_t>(value);
}

MBConverter converterFor(_VAR_TYPE dataType, bool swap)
{
    if (!swap)
        return noSwap;
    switch (dataType) {
    case 6:
        return Int32Swap;
    case 7:
        return Unint32Swap;
    case 8:
        return Int64Swap;
    case 9:
        return Unint64Swap;
    case 10:
        return Float32Swap;
    case 11:
        return Float64Swap;
    default:
        return noSwap;
    }
}

bool notANumber(const Var& value)
{
    return (value.type() == typeid(double) || value.type() == typeid(float)) && std::isnan(value.convert<double>());
}

MBItem::MBItem(int address, _VAR_TYPE dataType, bool swap)
    : address_(address), dataType_(dataType), writeTextType_(dataType), converter_(converterFor(dataType, swap))
{
}

bool MBItem::read(Var& value)
{
    return readFunction_ ? readFunction_(value) : false;
}

bool MBItem::write(const Var& value)
{
    if (!writeFunction_)
        return false;
    // The variable takes the written value after this returns, so the
    // reading it held is no longer known to be there.
    struct UnderWay {
        explicit UnderWay(MBItem& item) : item(item) { ++item.writing_; }
        ~UnderWay()
        {
            item.writeEnded_.store(Clock::now().time_since_epoch().count());
            --item.writing_;
            item.forgetReading();
        }
        MBItem& item;
    } underWay(*this);
    try {
        Var copy = value;
        if (copy.isString() && !textToValue(writeTextType_, copy.extract<std::string>(), copy))
            return false;
        if (dataType_ != 10 && dataType_ != 11 && notANumber(copy))
            return false;
        converter_(copy);
        return writeFunction_(copy);
    } catch (const Poco::Exception&) {
        return false;  // not a value this item can send: nothing was sent
    }
}

void MBItem::setValue(Var value, unsigned short& status)
{
    forgetReading();
    handOn(value, status);
}

void MBItem::handOn(Var& value, unsigned short& status)
{
    if (!isBound())
        return;
    if (status == QUALITY_GOOD)
        converter_(value);
    deliver(value, status);
}

void MBItem::forgetReading()
{
    holdsReading_.store(false);
    if (std::atomic<unsigned>* counter = forgetCounter_.load())
        ++*counter;
}

void MBItem::adpaterDataEvent(DataEvent* event)
{
    forgetReading();
    FrameItem::adpaterDataEvent(event);
}

void MBItem::setReading(Var& value, uint64_t key, Clock::time_point pollStart)
{
    // The stores to holdsReading_ need no fence: a write that forgets the
    // reading takes the connection's mutex, which the poll holds.
    holdsReading_.store(false, std::memory_order_release);
    unsigned short status = QUALITY_GOOD;
    handOn(value, status);
    // A write not under way at the first load sends its request after this
    // poll (which holds the connection's mutex) and forgets this reading
    // afterwards; one that ended before it has stamped its end, which the
    // second load sees.
    const bool writeUnderWay = writing_.load() != 0;
    const Clock::time_point lastWrite{Clock::duration(writeEnded_.load())};
    if (writeUnderWay || pollStart < lastWrite + kWriteSettle || !isBound())
        return;
    readingKey_ = key;
    holdsReading_.store(true, std::memory_order_release);
}
