// UTF-8 as JSON and D-Bus peers take it.
#pragma once

#include <string_view>

namespace platform {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogate code
// points (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut short.
bool isValidUtf8(std::string_view text);

}  // namespace platform
