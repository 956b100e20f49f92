#include "tagstore/ScaledVariables.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

using Poco::Dynamic::Var;

namespace {

// IEEE 754 division, including division by zero (±inf, or NaN for 0/0),
// without ever dividing by zero, which C++ leaves undefined.
template <class Real>
Real ieeeDivide(Real numerator, Real denominator)
{
    if (denominator != 0)
        return numerator / denominator;
    if (numerator == 0 || std::isnan(numerator))
        return std::numeric_limits<Real>::quiet_NaN();
    const Real inf = std::numeric_limits<Real>::infinity();
    return std::signbit(numerator) != std::signbit(denominator) ? -inf : inf;
}

// `d` truncated toward zero to Int, saturating at Int's limits; `d` must not
// be NaN.
template <class Int>
Int truncateSaturating(double d)
{
    constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());  // 0 or -2^n: exact
    const double aboveMax = std::ldexp(1.0, std::numeric_limits<Int>::digits);       // max + 1: exact
    if (d <= lowest)
        return std::numeric_limits<Int>::min();
    if (d >= aboveMax)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

// The raw value a scaled write hands to a reference of data type `type`.
Var rawForType(double d, _VAR_TYPE type)
{
    switch (type) {
    case 5:
        return static_cast<uint16_t>(truncateSaturating<uint32_t>(d));
    case 6:
    case 8:
        return truncateSaturating<int64_t>(d);
    case 7:
    case 9:
        return truncateSaturating<uint64_t>(d);
    case 10:
        return static_cast<float>(d);
    case 11:
        return d;
    default:  // 4, and every type without a conversion of its own
        return static_cast<int16_t>(truncateSaturating<int32_t>(d));
    }
}

}  // namespace

ScaleVariable::ScaleVariable(AbstractVariable* reference, unsigned short access, float offset)
    : DerivedVariable(reference, 10, access, 0.0f, QUALITY_UNCERTAIN), offset_(offset)
{
}

void ScaleVariable::setScaling(float originalMin, float originalMax, float targetMin, float targetMax)
{
    originalMin_ = originalMin;
    originalMax_ = originalMax;
    targetMin_ = targetMin;
    targetMax_ = targetMax;
}

float ScaleVariable::scaleUp(double raw) const
{
    const float originalSpan = originalMax_ - originalMin_;
    const float targetSpan = targetMax_ - targetMin_;
    const double ratio = ieeeDivide(raw - originalMin_, static_cast<double>(originalSpan));
    // One rounding for ratio * span + min, explicitly: the build never fuses
    // on its own, so the result is the same on every platform.
    const double scaled = std::fma(ratio, static_cast<double>(targetSpan), static_cast<double>(targetMin_));
    return static_cast<float>(offset_ + scaled);
}

float ScaleVariable::scaleDown(float scaled) const
{
    float raw = scaled - offset_;
    raw = raw - targetMin_;
    raw = raw * (originalMax_ - originalMin_);
    raw = ieeeDivide(raw, targetMax_ - targetMin_);
    return raw + originalMin_;
}

Var ScaleVariable::derive(const Var& referenceValue) const
{
    return scaleUp(referenceValue.convert<double>());
}

bool ScaleVariable::readItem(Var& value)
{
    if (!reference_)
        return false;
    unsigned short quality = QUALITY_UNCERTAIN;
    getValue(value, quality);
    return quality == QUALITY_GOOD;
}

bool ScaleVariable::writeItem(Var value)
{
    if (access_ == 0)
        return false;
    if (!reference_) {
        Poco::FastMutex::ScopedLock lock(mutex_);
        quality_ = QUALITY_BAD;
        return false;
    }
    float scaled = value.convert<float>();
    if (targetMin_ > scaled) {
        scaled = targetMin_;
        value = targetMin_;
    }
    if (targetMax_ < scaled) {
        scaled = targetMax_;
        value = targetMax_;
    }
    const double raw = scaleDown(scaled);
    if (!std::isfinite(raw))
        return false;  // NaN written, or equal target bounds: no device value
    const Var rawValue = rawForType(raw, reference_->getDataType());

    Poco::FastMutex::ScopedLock lock(mutex_);
    const bool accepted = reference_->writeItem(rawValue);
    if (accepted)
        value_ = std::move(value);
    return accepted;
}

ScaleVariable* CreateScaleVariable(const char* referenceName, float offset, unsigned short access)
{
    return new ScaleVariable(getVariablePoint(referenceName), access, offset);
}
