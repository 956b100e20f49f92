// JSON helpers of the REST plug-in over cpprestsdk's JSON values.
#pragma once

#include <cpprest/json.h>

#include <string>
#include <vector>

class WebJson {
public:
    // A JSON array of the strings, in list order.
    web::json::value ZQ_API_Get_Names(const std::vector<std::string>& names) const;
    web::json::value GetStringArray(const std::vector<std::string>& names) const;
    // Text that is not UTF-8 has each ill-formed sequence replaced by U+FFFD.
    web::json::value GetString(const std::string& text) const;
    web::json::value GetInteger(int number) const;
    web::json::value GetFloat(float number) const;
    // The whole file parsed as one JSON value; a missing file or text that
    // is not JSON throws web::json::json_exception.
    web::json::value ReadFile(const std::string& path) const;
};
