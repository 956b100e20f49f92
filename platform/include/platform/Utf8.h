// UTF-8 as JSON and D-Bus peers take it. Variables and names may hold any
// bytes (a plain MQTT subscription stores a payload as it came), while a
// JSON document must be UTF-8 throughout.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogate code
// points (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one for each
// maximal part of a sequence that could have started well (as Unicode
// recommends): "\xFF\xFE" gives two, a cut-off three-byte sequence one.
// Well-formed text comes back unchanged.
std::string validUtf8(std::string_view text);

}  // namespace platform
