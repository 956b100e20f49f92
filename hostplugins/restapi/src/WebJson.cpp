#include "WebJson.h"

#include <fstream>

web::json::value WebJson::ZQ_API_Get_Names(const std::vector<std::string>& names) const
{
    return GetStringArray(names);
}

web::json::value WebJson::GetStringArray(const std::vector<std::string>& names) const
{
    web::json::value array = web::json::value::array(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        array[i] = GetString(names[i]);
    return array;
}

web::json::value WebJson::GetString(const std::string& text) const
{
    return web::json::value::string(text);
}

web::json::value WebJson::GetInteger(int number) const
{
    return web::json::value::number(number);
}

web::json::value WebJson::GetFloat(float number) const
{
    return web::json::value::number(static_cast<double>(number));
}

web::json::value WebJson::ReadFile(const std::string& path) const
{
    // An unopened stream parses as empty text, which the parser rejects.
    std::ifstream file(path);
    return web::json::value::parse(file);
}
