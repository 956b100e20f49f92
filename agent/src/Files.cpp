/*
 * Wraps the file system calls of the agent and reports failures by false, an invalid handle or an
 * empty value. Copying goes from one open folder to the next: copyEntryAt() opens an entry and
 * hands it to copyFileFrom() or copyFolderFrom(), and the latter calls it again for what the
 * folder holds. Text is written to a temporary file in the folder of its destination and renamed
 * over it, so a reader finds the old text or the new one.
 */
#include "Files.h"

#include "platform/HostPath.h"
#include "platform/ReplaceFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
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

FileHandle::~FileHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    // Without this test, a move onto itself would close the descriptor and lose it. The other
    // handle gives its own up, so that it is closed once.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool exists(const std::string& path)
{
    std::error_code ec;
    // The link itself is looked at, so one whose target is gone still exists; isDirectory() below
    // follows links.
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
    // The folder itself is the answer, so one that was there before counts as success.
    return isDirectory(path);
}

// On success the path is an empty folder. One that exists is taken over only when it is a real
// folder of the agent's own user, and is then emptied.
bool makeStagingFolder(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !makeDirectories(parent.string()))
        return false;
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    struct stat info {};
    const char* refusal = nullptr;
    // errno is still that of mkdir(). The tests after this one rely on lstat() having filled
    // `info`.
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
    const FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (!folder.valid() || !listFolder(folder.get(), names))
        return false;
    for (const std::string& name : names)
        removeTree(path + "/" + name);
    return true;
}

// A missing path is no error, and a link is removed without touching its target. Failures are not
// reported.
void removeTree(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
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
    // Only a link is removed: a real file or folder in its place stays, and creating the link then
    // fails.
    if (fs::is_symlink(fs::symlink_status(link, ec)))
        fs::remove(link, ec);
    ec.clear();
    fs::create_symlink(target, link, ec);
    return !ec;
}

FileHandle openFolderBelow(const std::string& base, const std::string& relative)
{
    FileHandle folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::istringstream parts(relative);
    std::string part;
    while (folder.valid() && std::getline(parts, part, '/')) {
        // The next folder is opened from the current one, which the assignment then closes. Empty
        // parts are skipped, so "a//b" equals "a/b".
        if (!part.empty())
            folder = FileHandle(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder;
}

FileHandle openEntryAt(int dirFd, const std::string& name)
{
    // On a link this fails with ELOOP, which callers test to tell links from other failures.
    // Without O_NONBLOCK, opening a pipe that has no writer would hang.
    FileHandle entry(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Reads of a regular file or a folder never block: only the open of a
    // pipe would have.
    if (entry.valid())
        ::fcntl(entry.get(), F_SETFL, 0);
    return entry;
}

bool listFolder(int dirFd, std::vector<std::string>& names)
{
    // closedir() also closes the descriptor it was given, so it gets a duplicate and the caller
    // keeps `dirFd`. Both share one read position, hence the rewind before reading.
    const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (dir == nullptr) {
        if (own >= 0)
            ::close(own);
        return false;
    }
    ::rewinddir(dir);
    // readdir() returns null at the end and on an error alike; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    // Sorted, since readdir() promises no order.
    std::sort(names.begin(), names.end());
    return complete;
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

bool copyData(int in, int out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        if (!platform::writeAll(out, buffer, static_cast<size_t>(n)))
            return false;
    }
}

// Ends writing `fd`: mode set exactly, data on storage when asked, closed.
bool finishFile(FileHandle& fd, mode_t mode, bool sync)
{
    // fchmod() is not subject to the umask, so the mode is exact.
    const bool done = ::fchmod(fd.get(), mode) == 0 && (!sync || ::fsync(fd.get()) == 0);
    // Closed first, whatever failed before; an error of close() counts as a failed write.
    return fd.close() && done;
}

bool refuseLink(const std::string& dst)
{
    std::fprintf(stderr, "Copy refused: the source of %s is a link\n", dst.c_str());
    return false;
}

bool copyLinkAt(int dirFd, const std::string& name, const std::string& dst, LinkPolicy links)
{
    if (links == LinkPolicy::refuse)
        return refuseLink(dst);
    char target[4096];
    // readlinkat() writes no NUL, so one byte is kept for it.
    const ssize_t size = ::readlinkat(dirFd, name.c_str(), target, sizeof target - 1);
    if (size < 0)
        return false;
    target[size] = '\0';
    removeLinkAt(dst);
    return ::symlink(target, dst.c_str()) == 0;
}

bool copyFileFrom(FileHandle& in, const std::string& dst, mode_t mode, bool sync)
{
    removeLinkAt(dst);
    // A new file starts with 0600 and gets its final mode only after its data is written.
    FileHandle out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return out.valid() && copyData(in.get(), out.get()) && finishFile(out, mode, sync);
}

bool copyFolderFrom(FileHandle& in, const std::string& dst, mode_t mode, LinkPolicy links, bool sync)
{
    removeLinkAt(dst);
    struct stat existing {};
    if (::lstat(dst.c_str(), &existing) != 0) {
        // mkdir() is subject to the umask, so the mode is set afterwards. The owner's bits are
        // added, or entries could not be written into the copy of a read-only folder.
        if (::mkdir(dst.c_str(), 0700) != 0 || ::chmod(dst.c_str(), mode | S_IRWXU) != 0)
            return false;
    } else if (!S_ISDIR(existing.st_mode)) {
        return false;
    }
    std::vector<std::string> names;
    bool copied = listFolder(in.get(), names);
    for (const std::string& name : names)
        copied = copyEntryAt(in.get(), name, dst + "/" + name, links, sync) && copied;
    return copied;
}

// The parent folder of `path` and the last component's name.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    // "/w/a.txt" gives "/w" and "a.txt"; "a.txt" alone gives "." and "a.txt".
    const fs::path p(path);
    const std::string parent = p.parent_path().string();
    return {parent.empty() ? "." : parent, p.filename().string()};
}

}  // namespace

bool FileHandle::close()
{
    const int fd = fd_;
    // Given up before closing, so that the destructor does not close the same number again.
    fd_ = -1;
    return fd >= 0 && ::close(fd) == 0;
}

// In process 812 the first call gives "/.agent-812-0.part" below the folder. It makes nothing and
// does not check that the name is free. isUpdateFileName() in DeviceUpdate.cpp expects this form,
// so the two must change together.
std::string temporaryPathIn(const std::string& folder)
{
    static std::atomic<unsigned> counter{0};
    return folder + "/.agent-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
}

FileHandle createTemporaryFile(const std::string& folder, std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = temporaryPathIn(folder);
        FileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // O_EXCL refuses a name that exists, such as one left by an earlier process with the same
        // number, and the next number is tried. Any other error would repeat, so it ends the
        // search.
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    return FileHandle();
}

bool createTemporaryFolder(const std::string& folder, std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = temporaryPathIn(folder);
        if (::mkdir(path.c_str(), 0700) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void keepOwner(const std::string& replaced, const std::string& path)
{
    // Only a regular file hands its owner on. A failure is reported but does not stop the caller.
    struct stat old {};
    if (::lstat(replaced.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        ::lchown(path.c_str(), old.st_uid, old.st_gid) != 0)
        std::fprintf(stderr, "The owner of %s cannot be kept\n", replaced.c_str());
}

bool copyEntryAt(int dirFd, const std::string& name, const std::string& dst, LinkPolicy links, bool sync)
{
    FileHandle in = openEntryAt(dirFd, name);
    // An entry that is a link shows itself by ELOOP; `links` then decides between copying and
    // refusing it.
    if (!in.valid())
        return errno == ELOOP && copyLinkAt(dirFd, name, dst, links);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return false;
    const mode_t mode = info.st_mode & kPermissionBits;
    if (S_ISREG(info.st_mode))
        return copyFileFrom(in, dst, mode, sync);
    if (S_ISDIR(info.st_mode))
        return copyFolderFrom(in, dst, mode, links, sync);
    // Anything else, such as a pipe or a device, counts as a failed copy.
    return false;
}

bool copyInto(const std::string& src, const std::string& dstDir)
{
    // "/a/x" into "/b" becomes "/b/x".
    return copyOnto(src, dstDir + "/" + fs::path(src).filename().string());
}

bool copyOnto(const std::string& src, const std::string& dst)
{
    const auto [parent, name] = splitPath(src);
    const FileHandle folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.valid() && copyEntryAt(folder.get(), name, dst, LinkPolicy::copy);
}

bool readText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    // An empty file sets the fail state of `buffer`, not of `in`, so it is read as an empty text
    // with success.
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

std::string writeTemporaryFile(const std::string& folder, const std::string& text, bool sync, mode_t mode)
{
    std::string temporary;
    FileHandle fd = createTemporaryFile(folder, temporary);
    if (!fd.valid())
        return {};
    // On success the file stays and belongs to the caller, who has to rename or remove it.
    if (platform::writeAll(fd.get(), text) && finishFile(fd, mode, sync))
        return temporary;
    ::unlink(temporary.c_str());
    return {};
}

bool writeText(const std::string& path, const std::string& text, bool sync, mode_t mode)
{
    // Written in the same folder, because rename() cannot cross file systems.
    const std::string temporary = writeTemporaryFile(splitPath(path).first, text, sync, mode);
    if (temporary.empty())
        return false;
    // Before the rename, so that the new file appears with its owner already set.
    keepOwner(path, temporary);
    if (::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

bool readEntryText(int dirFd, const std::string& name, std::string& text)
{
    const FileHandle in = openEntryAt(dirFd, name);
    struct stat info {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Cleared only once the entry is open: a refused one leaves the caller's text as it was, while
    // a read error leaves the part read so far.
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        text.append(buffer, static_cast<size_t>(n));
    }
}

JsonDocument parseJsonFile(const std::string& path)
{
    std::string text;
    if (!readText(path, text))
        return JsonDocument(nullptr, cJSON_Delete);
    // The document is null for text that is not JSON, just as for a file that cannot be read.
    return JsonDocument(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::string printJson(const cJSON* json, bool formatted)
{
    char* printed = formatted ? cJSON_Print(json) : cJSON_PrintUnformatted(json);
    if (printed == nullptr)
        return {};
    std::string text(printed);
    // cJSON allocated the text, so it is copied and then handed back to cJSON to free.
    cJSON_free(printed);
    return text;
}

}  // namespace agent
