/*
 * Small helpers for the legacy exporters: local date and time as texts, splitting by a separator,
 * and listing the keys of a JSON object, where ShowJsonError acts as the gate that lets objects
 * through.
 */
#include "legacy/Common.h"

#include "exporter_frame/ExporterHelpers.h"

#include <ctime>

namespace legacy {

std::map<std::string, std::string> Common::GetCurrentlyTime()
{
    const std::time_t now = CurrentSecond();
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    char time[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    return {{"Date", date}, {"Time", time}};
}

std::vector<std::string> Common::SplitString(const std::string& text, const std::string& separator)
{
    if (separator.empty())
        return {text};
    // The added separator closes the last piece, so the loop needs no extra step after it. "a,,b"
    // becomes "a,,b," and gives "a", "" and "b"; an empty text gives one empty piece, so the
    // result has at least one element.
    const std::string terminated = text + separator;
    std::vector<std::string> pieces;
    for (std::string::size_type start = 0, end; (end = terminated.find(separator, start)) != std::string::npos;
         start = end + separator.size())
        pieces.push_back(terminated.substr(start, end - start));
    return pieces;
}

bool Common::ShowJsonError(const nlohmann::json& json)
{
    return json.is_object();
}

std::vector<std::string> Common::GetJsonKey(const nlohmann::json& json)
{
    std::vector<std::string> keys;
    if (!ShowJsonError(json))
        return keys;
    for (const auto& item : json.items())
        keys.push_back(item.key());
    return keys;
}

}  // namespace legacy
