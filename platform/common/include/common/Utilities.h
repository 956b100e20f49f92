// Small text, JSON and time helpers of the support library.
#pragma once

#include "common/Export.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

class COMMON_API StringProcessing {
public:
    // The pieces of `text` between occurrences of `separator`, empty pieces
    // kept ("a,,b" gives "a", "", "b"; "a," gives "a", ""). A text made only
    // of the separator's characters (the empty text included) gives an
    // empty list. An empty separator gives the whole text as one piece.
    static std::vector<std::string> Split(const std::string& text, const std::string& separator);
    // `text` without leading and trailing spaces (only ' ').
    static std::string Trim(const std::string& text);
};

class COMMON_API JSON {
public:
    // The keys of a JSON object in the order the object keeps them; an
    // empty list for any other value.
    static std::vector<std::string> GetJsonKey(const nlohmann::json& document);
};

class COMMON_API Time {
public:
    // "Year", "Month" (1..12), "Day", "Hour", "Minute", "Second" of the
    // local time, from one reading of the clock.
    static std::map<std::string, int> GetCurrentlyTime();
};
