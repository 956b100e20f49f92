// File work of the agent: the shell commands of the transfer steps (mkdir -p,
// rm -rf, cp -rf, ln -s, unlink) done with system calls, every fixed path
// passed through platform::hostPath by the caller, plus whole-file text and
// cJSON document helpers.
//
// Nothing here writes through a symbolic link: where a copy or a write meets
// a link at a place where it would put a file or a folder, the link itself is
// removed and a real file or folder made in its place (the link's target is
// never touched). Only the folder a caller names as the destination of
// copyInto is taken as it is. Sources are read through descriptors opened
// without following links, so a link swapped in while a copy runs is met as
// a link, never followed.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace agent {

// platform::hostPath, short.
std::string devicePath(const std::string& fixedPath);

// An open file descriptor, closed with its owner; -1 when none.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; false when there was nothing to close or close failed.
    bool close();

private:
    int fd_;
};

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// mkdir -p; true when the folder exists afterwards.
bool makeDirectories(const std::string& path);
// A folder only the agent can use, to stage uploads and downloads in: made
// with mode 0700 (parents as mkdir -p). An existing one is taken only when it
// is a real folder owned by the agent's own user (then set to mode 0700);
// a link or anything else there is refused and left alone. The folder is
// empty afterwards: what an operation cut short left there (the agent
// killed) never rides along with the next one.
bool makeStagingFolder(const std::string& path);
// rm -rf; a missing path is fine.
void removeTree(const std::string& path);
// [ -L link ] && unlink link
void removeLink(const std::string& link);
// unlink link; ln -s target link. True when the link was made.
bool relink(const std::string& target, const std::string& link);

// What a copy does with a symbolic link it meets in its source.
enum class LinkPolicy {
    copy,    // makes the same link at the destination
    refuse,  // makes nothing there and fails, naming it on standard error
};

// The folder `relative` below `base`, opened for reading without following
// a link at any component after `base` (which is opened as it is). Invalid,
// with errno set, when it is missing (ENOENT) or a link or anything but a
// folder is met (ELOOP, ENOTDIR).
FileHandle openFolderBelow(const std::string& base, const std::string& relative);
// The entry `name` of the folder `dirFd` opened for reading without
// following a link (a link gives ELOOP) and without blocking on a pipe.
FileHandle openEntryAt(int dirFd, const std::string& name);
// The names in the folder `dirFd` other than "." and "..", sorted; false
// when it cannot be read.
bool listFolder(int dirFd, std::vector<std::string>& names);

// A path in `folder` under a hidden name of its own, not taken when made.
std::string temporaryPathIn(const std::string& folder);
// A new empty file (mode 0600) or folder (mode 0700) in `folder`, under a
// hidden name of its own; its path is set, or the result is invalid / false
// when none can be made (no space, no inode left, no such folder).
FileHandle createTemporaryFile(const std::string& folder, std::string& path);
bool createTemporaryFolder(const std::string& folder, std::string& path);

// Gives the file or folder `path` the owner and group of `replaced` when
// that is a regular file (a replacement stays the property of whoever owned
// the file it replaces, as an overwrite in place would).
void keepOwner(const std::string& replaced, const std::string& path);

// cp -rf of the entry `name` of the folder `dirFd` onto `dst`: a file is
// replaced in place, a folder merged into an existing one at every level.
// Permissions are copied without the set-user-ID and set-group-ID bits, and
// with `sync` every file's data is on storage before it returns. False when
// anything could not be copied (a folder where a file goes, or the reverse,
// a link refused, an error reading or writing).
bool copyEntryAt(int dirFd, const std::string& name, const std::string& dst, LinkPolicy links, bool sync = false);
// cp -rf src dstDir/: a file or a whole tree into the folder dstDir; links
// in the source are copied as links.
bool copyInto(const std::string& src, const std::string& dstDir);
// cp -rf src dst where dst names the copy itself (not a folder to copy into).
bool copyOnto(const std::string& src, const std::string& dst);

// A new file under a hidden name of its own in `folder` holding `text`,
// with `mode` exactly (and on storage with `sync`): its path, or empty when
// it cannot be written whole (nothing is then left behind).
std::string writeTemporaryFile(const std::string& folder, const std::string& text, bool sync, mode_t mode);

// The whole file; false when it cannot be read.
bool readText(const std::string& path, std::string& text);
// The whole regular file `name` of the folder `dirFd`, read without
// following a link; false for a link, anything but a regular file, or a
// read error.
bool readEntryText(int dirFd, const std::string& name, std::string& text);
// Replaces the whole file: the text is written to a temporary file beside
// it, given `mode` (exactly, whatever the umask) and renamed over `path`, so
// the old content stays whole until the new one is (a link at `path` is
// replaced, not followed); with `sync` the data is on storage before the
// rename.
bool writeText(const std::string& path, const std::string& text, bool sync = false, mode_t mode = 0644);

using JsonDocument = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The parsed file, or null when it cannot be read or does not parse.
JsonDocument parseJsonFile(const std::string& path);
// cJSON's formatted (indented) or unformatted text of a document.
std::string printJson(const cJSON* json, bool formatted);

}  // namespace agent
