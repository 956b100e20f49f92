// File work of the agent: the shell commands of the transfer steps (mkdir -p,
// rm -rf, cp -rf, ln -s, unlink) done with std::filesystem, every fixed path
// passed through platform::hostPath by the caller, plus whole-file text and
// cJSON document helpers.
//
// Nothing here writes through a symbolic link: where a copy or a write meets
// a link at a place where it would put a file or a folder, the link itself is
// removed and a real file or folder made in its place (the link's target is
// never touched). Only the folder a caller names as the destination of
// copyInto and copyContents is taken as it is.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

namespace agent {

// platform::hostPath, short.
std::string devicePath(const std::string& fixedPath);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// mkdir -p; true when the folder exists afterwards.
bool makeDirectories(const std::string& path);
// A folder only the agent can use, to stage uploads and downloads in: made
// with mode 0700 (parents as mkdir -p). An existing one is taken only when it
// is a real folder owned by the agent's own user (then set to mode 0700);
// a link or anything else there is refused and left alone.
bool makeStagingFolder(const std::string& path);
// rm -rf; a missing path is fine.
void removeTree(const std::string& path);
// Removes every entry of a folder whose name does not begin with "." (rm -rf dir/*).
void removeContents(const std::string& dir);
// [ -L link ] && unlink link
void removeLink(const std::string& link);
// unlink link; ln -s target link. True when the link was made.
bool relink(const std::string& target, const std::string& link);
// cp -rf src dstDir/: a file or a whole tree into the folder dstDir.
// Symbolic links in the source are copied as links; permissions are copied
// without the set-user-ID and set-group-ID bits. False when anything could
// not be copied (a folder where a file goes, or the reverse, included).
bool copyInto(const std::string& src, const std::string& dstDir);
// cp -rf src dst where dst names the copy itself (not a folder to copy into).
bool copyOnto(const std::string& src, const std::string& dst);
// cp -rf src/* dst/ (entries whose name begins with "." are left out).
void copyContents(const std::string& srcDir, const std::string& dstDir);

// The whole file; false when it cannot be read.
bool readText(const std::string& path, std::string& text);
// Replaces the whole file (a link at `path` is replaced, not followed); with
// `sync` the data is on storage before it returns.
bool writeText(const std::string& path, const std::string& text, bool sync = false);

using JsonDocument = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The parsed file, or null when it cannot be read or does not parse.
JsonDocument parseJsonFile(const std::string& path);
// cJSON's formatted (indented) or unformatted text of a document.
std::string printJson(const cJSON* json, bool formatted);

}  // namespace agent
