// Small typed readers of JSON members shared by the configuration readers:
// a value of another type than the one asked for leaves the target as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace exporter {

// The member `key` of `value` when `value` is an object holding it.
inline const nlohmann::json* member(const nlohmann::json& value, const std::string& key)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// Member `b` of member `a` of `root`.
inline const nlohmann::json* memberPath(const nlohmann::json& root, const std::string& a, const std::string& b)
{
    const nlohmann::json* first = member(root, a);
    return first ? member(*first, b) : nullptr;
}

inline void readText(const nlohmann::json& object, const char* key, std::string& target)
{
    const nlohmann::json* value = member(object, key);
    if (value && value->is_string())
        target = value->get<std::string>();
}

inline void readBool(const nlohmann::json& object, const char* key, bool& target)
{
    const nlohmann::json* value = member(object, key);
    if (value && value->is_boolean())
        target = value->get<bool>();
}

// `root` with a trailing "/" unless it already ends in "/" or a backslash.
inline std::string withSlash(const std::string& root)
{
    if (!root.empty() && (root.back() == '/' || root.back() == '\\'))
        return root;
    return root + "/";
}

// The member `key` of `document` as text: text as it is, an integer in
// decimal, a floating-point number cut to an integer; `fallback` for
// anything else (also when missing or null).
std::string JsonValueToString(const nlohmann::json& document, const std::string& key, const std::string& fallback);

}  // namespace exporter
