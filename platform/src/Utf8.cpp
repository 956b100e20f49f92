#include "platform/Utf8.h"

namespace platform {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The number of bytes of a sequence led by `lead`, 0 for a byte that
// cannot lead one; the allowed range of the second byte (which rules out
// overlong forms, surrogates and code points above U+10FFFF).
int sequenceLength(unsigned char lead, unsigned char& low, unsigned char& high)
{
    low = 0x80;
    high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
        return 4;
    }
    return 0;
}

// The bytes from `at` that belong to a well-formed sequence (its whole
// length), or the ill-formed part to replace (as a negative count, at
// least one byte).
long wellFormedAt(std::string_view text, size_t at)
{
    unsigned char low = 0, high = 0;
    const int length = sequenceLength(static_cast<unsigned char>(text[at]), low, high);
    if (length == 0)
        return -1;
    int good = 1;  // bytes of the sequence that fit so far
    while (good < length && at + good < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + good]);
        if (next < low || next > high)
            break;
        low = 0x80;
        high = 0xBF;
        ++good;
    }
    return good == length ? length : -good;
}

}  // namespace

bool isValidUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const long length = wellFormedAt(text, at);
        if (length < 0)
            return false;
        at += static_cast<size_t>(length);
    }
    return true;
}

std::string validUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const long length = wellFormedAt(text, at);
        if (length > 0)
            out.append(text, at, static_cast<size_t>(length));
        else
            out += kReplacement;
        at += static_cast<size_t>(length > 0 ? length : -length);
    }
    return out;
}

}  // namespace platform
