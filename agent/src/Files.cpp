#include "Files.h"

#include "platform/HostPath.h"
#include "platform/ReplaceFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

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

bool makeStagingFolder(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !makeDirectories(parent.string()))
        return false;
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    struct stat info {};
    const char* refusal = nullptr;
    if (errno != EEXIST || ::lstat(path.c_str(), &info) != 0)
        refusal = "it cannot be made";
    else if (S_ISLNK(info.st_mode))
        refusal = "it is a link";
    else if (!S_ISDIR(info.st_mode))
        refusal = "it is not a folder";
    else if (info.st_uid != ::geteuid())
        refusal = "another user owns it";
    if (refusal != nullptr) {
        std::fprintf(stderr, "Staging folder %s refused: %s\n", path.c_str(), refusal);
        return false;
    }
    ::chmod(path.c_str(), 0700);  // not every file system keeps modes (the SD card's)
    return true;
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

namespace {

constexpr mode_t kPermissionBits = 0777;

// Removes a symbolic link at `path`, so that what is made there next is a
// real file or folder; anything else stays.
void removeLinkAt(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        ::unlink(path.c_str());
}

// Opens `path` for writing from the start, never through a link.
int openForReplacing(const std::string& path, mode_t mode)
{
    removeLinkAt(path);
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool copyFile(const std::string& src, const std::string& dst, mode_t mode)
{
    const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = openForReplacing(dst, mode);
    bool copied = out >= 0;
    char buffer[65536];
    while (copied) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            copied = n == 0;
            break;
        }
        copied = platform::writeAll(out, buffer, static_cast<size_t>(n));
    }
    copied = copied && ::fchmod(out, mode) == 0;
    if (out >= 0)
        copied = ::close(out) == 0 && copied;
    ::close(in);
    return copied;
}

bool copyLink(const std::string& src, const std::string& dst)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(src, ec);
    if (ec)
        return false;
    removeLinkAt(dst);
    return ::symlink(target.c_str(), dst.c_str()) == 0;
}

// cp -rf of one entry onto `dst`; a link in the way is replaced, never
// followed, at every level of the tree.
bool copyEntry(const std::string& src, const std::string& dst)
{
    struct stat info {};
    if (::lstat(src.c_str(), &info) != 0)
        return false;
    const mode_t mode = info.st_mode & kPermissionBits;
    if (S_ISLNK(info.st_mode))
        return copyLink(src, dst);
    if (S_ISREG(info.st_mode))
        return copyFile(src, dst, mode);
    if (!S_ISDIR(info.st_mode))
        return false;
    removeLinkAt(dst);
    struct stat existing {};
    if (::lstat(dst.c_str(), &existing) != 0) {
        if (::mkdir(dst.c_str(), mode | S_IRWXU) != 0)
            return false;
    } else if (!S_ISDIR(existing.st_mode)) {
        return false;
    }
    bool copied = true;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(src, ec))
        copied = copyEntry(entry.path().string(), dst + "/" + entry.path().filename().string()) && copied;
    return !ec && copied;
}

}  // namespace

bool copyInto(const std::string& src, const std::string& dstDir)
{
    return copyEntry(src, dstDir + "/" + fs::path(src).filename().string());
}

bool copyOnto(const std::string& src, const std::string& dst)
{
    return copyEntry(src, dst);
}

void copyContents(const std::string& srcDir, const std::string& dstDir)
{
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(srcDir, ec)))
        return;
    for (const fs::directory_entry& entry : fs::directory_iterator(srcDir, ec)) {
        if (entry.path().filename().string().rfind('.', 0) == 0)
            continue;
        copyInto(entry.path().string(), dstDir);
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

bool writeText(const std::string& path, const std::string& text, bool sync)
{
    const int fd = openForReplacing(path, 0666);
    if (fd < 0)
        return false;
    const bool written = platform::writeAll(fd, text) && (!sync || ::fsync(fd) == 0);
    return ::close(fd) == 0 && written;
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
