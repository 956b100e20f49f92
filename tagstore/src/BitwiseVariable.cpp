#include "tagstore/ScaledVariables.h"

#include <Poco/Exception.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

using Poco::Dynamic::Var;

namespace {

// One write lock per reference, shared by every bit variable of that
// reference and dropped with the last of them. The table is never destroyed
// so bit variables released during static destruction can still leave it.
std::shared_ptr<std::mutex> writeLockFor(const AbstractVariable* reference)
{
    static std::mutex& guard = *new std::mutex;
    static auto& locks = *new std::unordered_map<const AbstractVariable*, std::weak_ptr<std::mutex>>;

    std::lock_guard<std::mutex> hold(guard);
    std::weak_ptr<std::mutex>& slot = locks[reference];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
        lock = std::shared_ptr<std::mutex>(new std::mutex, [reference](std::mutex* released) {
            std::lock_guard<std::mutex> hold(guard);
            auto it = locks.find(reference);
            if (it != locks.end() && it->second.expired())
                locks.erase(it);
            delete released;
        });
        slot = lock;
    }
    return lock;
}

template <class Signed>
bool signedPattern(const Var& value, uint64_t& bits)
{
    if (value.type() != typeid(Signed))
        return false;
    bits = static_cast<std::make_unsigned_t<Signed>>(value.extract<Signed>());
    return true;
}

template <class Real>
bool realPattern(const Var& value, uint64_t& bits)
{
    if (value.type() != typeid(Real))
        return false;
    const Real real = value.extract<Real>();
    if (std::isnan(real) || real < 0)
        throw Poco::RangeException("Value too small.");
    if (real >= std::ldexp(Real(1), 64))
        throw Poco::RangeException("Value too large.");
    bits = static_cast<uint64_t>(real);
    return true;
}

// The reference value as a 64-bit pattern. A signed integer gives the
// two's-complement pattern of its own width, so a negative int16 register
// still shows its bit 15; floating-point values are range-checked here
// (Poco's own check lets NaN through to an undefined cast); everything else
// converts as Poco converts it, raising its exception when it cannot.
uint64_t bitPattern(const Var& value)
{
    uint64_t bits = 0;
    if (signedPattern<signed char>(value, bits) || signedPattern<short>(value, bits) ||
        signedPattern<int>(value, bits) || signedPattern<long>(value, bits) ||
        signedPattern<long long>(value, bits) || realPattern<float>(value, bits) ||
        realPattern<double>(value, bits))
        return bits;
    return value.convert<uint64_t>();
}

// The raw value a bit write hands to a reference of data type `type`: the
// pattern cut to the type's own integer width, as a signed value for a
// signed type (-1 with bit 3 cleared is -9 at every width) and an unsigned
// one for an unsigned type (conversions to narrower integers are modular).
Var rawForType(uint64_t bits, _VAR_TYPE type)
{
    switch (type) {
    case 2:
        return static_cast<int16_t>(static_cast<int8_t>(bits));
    case 3:
        return static_cast<int16_t>(static_cast<uint8_t>(bits));
    case 5:
        return static_cast<uint16_t>(bits);
    case 6:
        return static_cast<int64_t>(static_cast<int32_t>(bits));
    case 7:
        return static_cast<uint64_t>(static_cast<uint32_t>(bits));
    case 8:
        return static_cast<int64_t>(bits);
    case 9:
        return bits;
    default:  // 4, and every type without a conversion of its own
        return static_cast<int16_t>(bits);
    }
}

}  // namespace

BitwiseVariable::BitwiseVariable(AbstractVariable* reference, unsigned char bit, Var initial)
    : DerivedVariable(reference, 1, 1, std::move(initial), QUALITY_GOOD),
      bit_(bit),
      referenceWriteLock_(reference ? writeLockFor(reference) : nullptr)
{
}

Var BitwiseVariable::derive(const Var& referenceValue) const
{
    return static_cast<bool>((bitPattern(referenceValue) >> (bit_ % 64)) & 1);
}

bool BitwiseVariable::readItem(Var& value)
{
    Poco::FastMutex::ScopedLock lock(mutex_);
    value = value_;
    return true;
}

bool BitwiseVariable::writeItem(Var value)
{
    if (!reference_) {
        Poco::FastMutex::ScopedLock lock(mutex_);
        quality_ = QUALITY_BAD;
        return false;
    }
    // Held from reading the reference to the end of writing it back.
    std::lock_guard<std::mutex> serialise(*referenceWriteLock_);
    Var current;
    unsigned short referenceQuality = QUALITY_UNCERTAIN;
    reference_->getValue(current, referenceQuality);
    if (referenceQuality != QUALITY_GOOD)
        return false;
    uint64_t bits = bitPattern(current);
    const bool bit = value.isEmpty() ? false : value.convert<bool>();
    const uint64_t mask = uint64_t(1) << (bit_ % 64);
    bits = bit ? (bits | mask) : (bits & ~mask);
    const Var rawValue = rawForType(bits, reference_->getDataType());

    Poco::FastMutex::ScopedLock lock(mutex_);
    const bool accepted = reference_->writeItem(rawValue);
    if (accepted)
        value_ = bit;
    return accepted;
}

BitwiseVariable* CreateBitwiseVariable(const char* referenceName, unsigned char bit)
{
    return new BitwiseVariable(getVariablePoint(referenceName), bit, false);
}
