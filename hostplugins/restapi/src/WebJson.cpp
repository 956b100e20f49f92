#include "WebJson.h"

#include "platform/Utf8.h"

#include <fstream>
#include <sstream>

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
    // The library's readers take some bytes that are not UTF-8 (and its
    // stream reader cuts a string at a lone surrogate escape), and would
    // serve them back as invalid JSON: the file must be UTF-8, and it is
    // parsed as one text, whose reader refuses a lone surrogate. A file
    // that cannot be opened reads as empty text, which the parser rejects.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!platform::isValidUtf8(text.str()))
        throw web::json::json_exception("the document is not UTF-8");
    return web::json::value::parse(text.str());
}
