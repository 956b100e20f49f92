// Typed reads of one connection's settings with their defaults.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace ferrun {

// Finds one connection's object in the settings and reads text, port and boolean values from it;
// an unknown key gives a shared empty object, so a missing value or one of the wrong type reads as
// its default and does not throw.
inline const nlohmann::json& connectionOf(const nlohmann::json& settings, const std::string& key)
{
    static const nlohmann::json none = nlohmann::json::object();
    if (!settings.is_object())
        return none;
    auto it = settings.find(key);
    return it == settings.end() || !it->is_object() ? none : *it;
}

inline std::string textSetting(const nlohmann::json& connection, const char* name, const std::string& fallback = "")
{
    auto it = connection.find(name);
    return it != connection.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// "Port" as text; a whole JSON number is taken as its decimal text.
inline std::string portSetting(const nlohmann::json& connection)
{
    auto it = connection.find("Port");
    // The number 3306 and the text "3306" both come out as "3306", so the storage key built from
    // the port is the same for either form.
    if (it != connection.end() && it->is_number_integer())
        return std::to_string(it->get<int64_t>());
    return textSetting(connection, "Port");
}

inline bool boolSetting(const nlohmann::json& connection, const char* name)
{
    auto it = connection.find(name);
    return it != connection.end() && it->is_boolean() && it->get<bool>();
}

inline const char* kSeparateDateTime = "yyyy-MM-dd,HH:mm:ss";
inline const char* kJoinedDateTime = "yyyy-MM-dd HH:mm:ss";

}  // namespace ferrun
