// Derived variable kinds without a driver of their own: a scaled view of a
// reference variable in engineering units, and one bit of a reference
// variable's integer value. Every read asks the reference for its current
// value and quality; every write goes through the reference's writeItem, so
// it reaches the reference's driver item.
//
// Lock order: a derived variable takes its own mutex before its reference's
// mutex. References resolve only to variables registered earlier, so no
// cycle can form.
#pragma once

#include "tagstore/TagStore.h"

#include <memory>
#include <mutex>

// A 32-bit float that maps the reference linearly from the original range
// [originalMin, originalMax] to the target range [targetMin, targetMax] plus
// an offset (reading), and back (writing, clamped to the target range).
//
// Reading rounds exactly as follows so results are bit-identical on every
// platform: both range widths as float subtractions, the ratio in double,
// one fused multiply-add in double, the offset added in double, one final
// rounding to float. Equal original or target bounds give the IEEE result of
// a division by zero (infinite or NaN). A write whose raw value comes out
// NaN or infinite (a NaN written, or equal target bounds) is refused and
// never reaches the reference.
//
// A reference value that cannot be converted (empty, non-numeric text) and
// an empty written value raise Poco's conversion exception to the caller.

// What scaled and bit variables share: a reference read on every getValue.
class TAGSTORE_API DerivedVariable : public BasicVariable {
public:
    // Does nothing: no driver feeds a derived variable.
    void setValue(Poco::Dynamic::Var& value, unsigned short& quality) override;
    // Reads the reference under this variable's mutex and reports its
    // quality; with quality 1 stores the value derived from it, otherwise
    // keeps the last one, and hands out the stored value. Without a
    // reference: quality 2, `value` untouched.
    void getValue(Poco::Dynamic::Var& value, unsigned short& quality) override;

    // The variable this one is derived from; null when its name was unknown.
    AbstractVariable* reference() const { return reference_; }

protected:
    DerivedVariable(AbstractVariable* reference, _VAR_TYPE type, _Data_ACCESS access, Poco::Dynamic::Var initial,
                    unsigned short quality);

    // This variable's value for the reference's value; raises Poco's
    // conversion exception when the reference's value cannot be used.
    virtual Poco::Dynamic::Var derive(const Poco::Dynamic::Var& referenceValue) const = 0;

    AbstractVariable* reference_;
};

class TAGSTORE_API ScaleVariable : public DerivedVariable {
public:
    // Data type 10, value float 0, quality 0. `reference` may be null (its
    // name was unknown): reads then report quality 2 and writes fail.
    ScaleVariable(AbstractVariable* reference, unsigned short access, float offset);

    // Sets the bounds; called while loading, before the variable is shared.
    void setScaling(float originalMin, float originalMax, float targetMin, float targetMax);

    // As getValue; true only when there is a reference of good quality.
    bool readItem(Poco::Dynamic::Var& value) override;
    // Clamps, converts back to the reference's data type (integers truncated
    // toward zero and saturated) and writes the reference; stores the clamped
    // value when the reference accepted it.
    bool writeItem(Poco::Dynamic::Var value) override;

protected:
    // The scaled reference value.
    Poco::Dynamic::Var derive(const Poco::Dynamic::Var& referenceValue) const override;

private:
    float scaleUp(double raw) const;
    float scaleDown(float scaled) const;

    float originalMin_ = 0;
    float originalMax_ = 0;
    float targetMin_ = 0;
    float targetMax_ = 0;
    float offset_;
};

// A boolean that is bit (bit mod 64) of the reference's integer value. The
// reference value is taken as its 64-bit pattern: unsigned values as they
// are, signed integers as the two's-complement pattern of their own width
// (an int16 of -32768 is 0x8000), other holders by Poco's conversion to an
// unsigned 64-bit integer (negative or non-numeric values raise it).
//
// A write reads the reference, changes the bit and writes the whole value
// back, cut to the reference's own integer width: a signed reference gets a
// signed value (-1 with bit 3 cleared is -9 whatever its width), an unsigned
// one an unsigned value. Bit variables of the same reference share one lock that is held from
// that read to the end of the write back, so concurrent writers of
// different bits never lose each other's change.
class TAGSTORE_API BitwiseVariable : public DerivedVariable {
public:
    // Data type 1, access 1, quality 1. `reference` may be null.
    BitwiseVariable(AbstractVariable* reference, unsigned char bit, Poco::Dynamic::Var initial);

    // The stored (last known) bit; always true.
    bool readItem(Poco::Dynamic::Var& value) override;
    // False without a reference or when the reference's quality is not 1.
    bool writeItem(Poco::Dynamic::Var value) override;

protected:
    // The bit of the reference value.
    Poco::Dynamic::Var derive(const Poco::Dynamic::Var& referenceValue) const override;

private:
    unsigned char bit_;
    std::shared_ptr<std::mutex> referenceWriteLock_;
};

// Look the reference up by name (null when unknown) and construct the
// variable; it is not registered. Scaled bounds are set with setScaling.
TAGSTORE_API ScaleVariable* CreateScaleVariable(const char* referenceName, float offset, unsigned short access);
// Initial value false.
TAGSTORE_API BitwiseVariable* CreateBitwiseVariable(const char* referenceName, unsigned char bit);
