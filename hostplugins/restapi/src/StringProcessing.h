// Small text helpers of the REST plug-in.
#pragma once

#include <string>
#include <vector>

class StringProcessing {
public:
    // Pieces of `text` between occurrences of `separator`, empty pieces
    // included; an empty list when `text` consists only of separator
    // characters (or is empty).
    std::vector<std::string> Split(const std::string& text, const std::string& separator) const;
    // `text` without leading and trailing spaces (only ' ').
    std::string Trim(const std::string& text) const;
    // Every occurrence of `from` (not empty) replaced by `to`.
    std::string Replace(std::string text, const std::string& from, const std::string& to) const;
    // True when `text` is well-formed UTF-8: shortest forms only, no
    // surrogates, nothing above U+10FFFF.
    bool IsUtf8(const std::string& text) const;
};
