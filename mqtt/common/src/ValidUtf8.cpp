#include "mqttcommon/ValidUtf8.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The number of bytes of a sequence led by `lead`, 0 for a byte that
// cannot lead one; the allowed range of the second byte.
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
            low = 0xA0;  // no overlong forms
        else if (lead == 0xED)
            high = 0x9F;  // no surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string validUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        unsigned char low = 0, high = 0;
        const int length = sequenceLength(static_cast<unsigned char>(text[at]), low, high);
        if (length == 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        int good = 1;  // bytes of the sequence that fit so far
        while (good < length && at + good < text.size()) {
            const auto next = static_cast<unsigned char>(text[at + good]);
            if (next < low || next > high)
                break;
            low = 0x80;
            high = 0xBF;
            ++good;
        }
        if (good == length) {
            out.append(text, at, length);
            at += length;
        } else {
            out += kReplacement;
            at += good;
        }
    }
    return out;
}
