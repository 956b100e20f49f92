/*
 * Turns a default value given as text into a Var whose holder type follows the numeric type code.
 * textToValue picks the reader for the code, and the readers parse with the C library and report
 * failure for text without a leading number or with one out of range. On failure the caller's
 * value stays as it was.
 */
#include "tagstore/TextValue.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// Text after the number is ignored, so "12abc" reads as 12. errno is cleared first because strtoll
// sets it on overflow but does not reset it on success.
bool readSigned64(const std::string& text, long long& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return false;
    out = v;
    return true;
}

bool readSigned32(const std::string& text, int32_t& out)
{
    long long v = 0;
    if (!readSigned64(text, v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

// strtoull accepts a minus sign and wraps, so "-1" reads as the largest 64-bit value.
bool readUnsigned64(const std::string& text, unsigned long long& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return false;
    out = v;
    return true;
}

// The parser is passed in so that float text is rounded once, by strtof, and not by way of double.
template <class Real>
bool readReal(const std::string& text, Real (*convert)(const char*, char**), Real& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    Real v = convert(begin, &end);
    if (end == begin || errno == ERANGE)
        return false;
    out = v;
    return true;
}

}  // namespace

bool textToValue(unsigned short type, const std::string& text, Poco::Dynamic::Var& value)
{
    int32_t s32 = 0;
    unsigned long long u64 = 0;
    switch (type) {
    case 1:
        if (!readSigned32(text, s32))
            return false;
        value = (s32 != 0);
        return true;
    case 2:
    case 4:
    case 6:
        if (!readSigned32(text, s32))
            return false;
        // The range check is for 32 bits; the narrower types keep the low bits, so 40000 as type 4
        // becomes -25536.
        if (type == 2)
            value = static_cast<int8_t>(s32);
        else if (type == 4)
            value = static_cast<int16_t>(s32);
        else
            value = s32;
        return true;
    case 3:
    case 5:
    case 7:
    case 9:
        if (!readUnsigned64(text, u64))
            return false;
        if (type == 3)
            value = static_cast<uint8_t>(u64);
        else if (type == 5)
            value = static_cast<uint16_t>(u64);
        else if (type == 7)
            value = static_cast<uint32_t>(u64);
        else
            value = static_cast<uint64_t>(u64);
        return true;
    case 8: {
        long long s64 = 0;
        if (!readSigned64(text, s64))
            return false;
        value = static_cast<int64_t>(s64);
        return true;
    }
    case 10: {
        float f = 0;
        if (!readReal<float>(text, std::strtof, f))
            return false;
        value = f;
        return true;
    }
    case 11: {
        double d = 0;
        if (!readReal<double>(text, std::strtod, d))
            return false;
        value = d;
        return true;
    }
    case 12:
        value = text;
        return true;
    default:
        // A code without a conversion succeeds with an empty value.
        value.clear();
        return true;
    }
}
