/*
 * Stateless helpers that split and trim text, list the keys of a JSON object and break the current
 * local time into named numbers.
 */
#include "common/Utilities.h"

#include <chrono>
#include <ctime>

std::vector<std::string> StringProcessing::Split(const std::string& text, const std::string& separator)
{
    // Empty text, or text made up only of the separator's characters, gives no pieces at all.
    if (text.find_first_not_of(separator) == std::string::npos)
        return {};
    // An empty separator would match at the same place forever in the loop below.
    if (separator.empty())
        return {text};
    std::vector<std::string> pieces;
    // The added separator closes the last piece. With ",", "a,,b" gives "a", "" and "b": empty
    // pieces are kept.
    const std::string walked = text + separator;
    size_t start = 0;
    for (size_t at = walked.find(separator); at != std::string::npos; at = walked.find(separator, start)) {
        pieces.push_back(walked.substr(start, at - start));
        start = at + separator.size();
    }
    return pieces;
}

std::string StringProcessing::Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    // Only spaces are cut, tabs stay. For "  ab " first is 2 and the last is 3, so two characters
    // remain.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> JSON::GetJsonKey(const nlohmann::json& document)
{
    std::vector<std::string> keys;
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it)
            keys.push_back(it.key());
    }
    // Anything but an object, arrays included, gives an empty list.
    return keys;
}

std::map<std::string, int> Time::GetCurrentlyTime()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0.
    return {{"Year", local.tm_year + 1900}, {"Month", local.tm_mon + 1}, {"Day", local.tm_mday},
            {"Hour", local.tm_hour},        {"Minute", local.tm_min},    {"Second", local.tm_sec}};
}
