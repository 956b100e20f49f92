// Small utilities of the legacy exporters' configuration and value readers:
// the local date and time as texts, text splitting and the keys of a JSON
// object.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace legacy {

class Common {
public:
    // "Date" ("%Y-%m-%d") and "Time" ("%H:%M:%S") of the local time, from
    // one reading of the clock.
    static std::map<std::string, std::string> GetCurrentlyTime();
    // The pieces between separators, empty pieces kept: "a,,b" gives "a",
    // "", "b"; "a," gives "a", ""; the empty text gives one empty piece. An
    // empty separator gives the whole text as one piece.
    static std::vector<std::string> SplitString(const std::string& text, const std::string& separator);
    // True when `json` is an object.
    static bool ShowJsonError(const nlohmann::json& json);
    // The keys of a JSON object in key order; empty for any other value.
    static std::vector<std::string> GetJsonKey(const nlohmann::json& json);
};

}  // namespace legacy
