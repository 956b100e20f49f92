#include "Files.h"

#include "platform/HostPath.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace agent {

std::string devicePath(const std::string& fixedPath)
{
    return platform::hostPath(fixedPath);
}

bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool isDirectory(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool makeDirectories(const std::string& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    return isDirectory(path);
}

void removeTree(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

void removeContents(const std::string& dir)
{
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind('.', 0) == 0)
            continue;
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
    }
}

void removeLink(const std::string& link)
{
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec)))
        fs::remove(link, ec);
}

bool relink(const std::string& target, const std::string& link)
{
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec)))
        fs::remove(link, ec);
    ec.clear();
    fs::create_symlink(target, link, ec);
    return !ec;
}

bool copyPath(const std::string& src, const std::string& dst)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(src, ec)))
        return false;
    fs::path target(dst);
    if (fs::is_directory(target, ec))
        target /= fs::path(src).filename();
    const fs::copy_options options =
        fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks;
    ec.clear();
    if (fs::is_directory(fs::symlink_status(src, ec)) && !fs::exists(target, ec))
        fs::create_directories(target, ec);
    ec.clear();
    fs::copy(src, target, options, ec);
    return !ec;
}

void copyContents(const std::string& srcDir, const std::string& dstDir)
{
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(srcDir, ec)))
        return;
    for (const fs::directory_entry& entry : fs::directory_iterator(srcDir, ec)) {
        if (entry.path().filename().string().rfind('.', 0) == 0)
            continue;
        copyPath(entry.path().string(), dstDir);
    }
}

bool readText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

JsonDocument parseJsonFile(const std::string& path)
{
    std::string text;
    if (!readText(path, text))
        return JsonDocument(nullptr, cJSON_Delete);
    return JsonDocument(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::string printJson(const cJSON* json, bool formatted)
{
    char* printed = formatted ? cJSON_Print(json) : cJSON_PrintUnformatted(json);
    if (printed == nullptr)
        return {};
    std::string text(printed);
    cJSON_free(printed);
    return text;
}

}  // namespace agent
