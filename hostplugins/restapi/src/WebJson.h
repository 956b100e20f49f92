// JSON helpers of the REST plug-in over cpprestsdk's JSON values.
#pragma once

#include <cpprest/json.h>

#include <cstddef>
#include <string>
#include <vector>

// A file over the size the plug-in reads as one JSON document.
class FileTooLarge : public web::json::json_exception {
public:
    FileTooLarge(const std::string& path, size_t limit);
};

class WebJson {
public:
    // A JSON array of the strings, in list order.
    web::json::value ZQ_API_Get_Names(const std::vector<std::string>& names) const;
    web::json::value GetStringArray(const std::vector<std::string>& names) const;
    // Text that is not UTF-8 has each ill-formed sequence replaced by U+FFFD.
    web::json::value GetString(const std::string& text) const;
    web::json::value GetInteger(int number) const;
    web::json::value GetFloat(float number) const;
    // Files the plug-in reads whole (settings and mapping documents; the
    // mapping files of a large project take a few MB) stay below this:
    // parsing one takes some 25 times its size.
    static constexpr size_t kMaxFileSize = 8 * 1024 * 1024;

    // The whole file parsed as one JSON value; a missing file or text that
    // is not JSON throws web::json::json_exception, a file over
    // kMaxFileSize FileTooLarge (before it is parsed).
    web::json::value ReadFile(const std::string& path) const;
};
