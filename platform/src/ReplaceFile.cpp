/*
 * Replaces a file by writing PATH.tmp beside it and renaming that over the path, so whoever opens
 * the path finds the old content or the new, not a part. The durable form also flushes the file
 * before the rename and its folder after it. Both forms use the same temporary name, so replaces
 * of one path must not overlap.
 */
#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take only part of the data; the next round goes on with the rest.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string& data)
{
    return writeAll(fd, data.data(), data.size());
}

namespace {

void syncFolderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/etc/a.txt" gives "/etc".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool replace(const std::string& path, const std::string& content, bool flush)
{
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Flushed before the rename, or a power loss could leave the new name on a file whose data
    // never reached the disk.
    const bool written = writeAll(fd, content) && (!flush || ::fsync(fd) == 0);
    // close stands first so that the descriptor is released even after a failed write; the rename
    // runs only when all before it succeeded.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Once renamed, the file holds the new content: a failed flush of the
    // folder cannot undo that, so it does not count as a failed replace.
    if (flush)
        syncFolderOf(path);
    return true;
}

}  // namespace

bool replaceFileDurably(const std::string& path, const std::string& content)
{
    return replace(path, content, true);
}

bool replaceFile(const std::string& path, const std::string& content)
{
    return replace(path, content, false);
}

}  // namespace platform
