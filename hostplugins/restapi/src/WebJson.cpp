#include "WebJson.h"

#include "platform/Utf8.h"

#include <filesystem>
#include <fstream>

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The file's bytes; empty text when it cannot be opened or read.
std::string readBounded(const std::string& path, size_t limit)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > limit)
        throw FileTooLarge(path, limit);
    std::string text;
    if (!error)
        text.reserve(size);
    std::ifstream file(path, std::ios::binary);
    // A file that grows while it is read is held to the same bound.
    char chunk[kReadChunk];
    while (file.read(chunk, sizeof chunk), file.gcount() > 0) {
        if (text.size() + static_cast<size_t>(file.gcount()) > limit)
            throw FileTooLarge(path, limit);
        text.append(chunk, static_cast<size_t>(file.gcount()));
    }
    return text;
}

}  // namespace

FileTooLarge::FileTooLarge(const std::string& path, size_t limit)
    : web::json::json_exception(
          std::filesystem::path(path).filename().string() + " is over " + std::to_string(limit) + " bytes")
{
}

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
    // A variable may hold any bytes; a JSON document is UTF-8 throughout.
    return web::json::value::string(platform::validUtf8(text));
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
    const std::string text = readBounded(path, kMaxFileSize);
    if (!platform::isValidUtf8(text))
        throw web::json::json_exception("the document is not UTF-8");
    return web::json::value::parse(text);
}
