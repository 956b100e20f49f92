// True when `text` has the shape of `pattern`: 'd' stands for any decimal
// digit, every other character for itself ("dddd-dd-dd" for a date).
#pragma once

#include <cctype>
#include <string>

inline bool hasShape(const std::string& text, const std::string& pattern)
{
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}
