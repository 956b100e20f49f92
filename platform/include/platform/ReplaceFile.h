// Replacing a whole file through a temporary one renamed over it, so a
// reader never sees it half written; optionally flushed to the device, so
// a power cut at any moment leaves either the old content or the new one.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes all of `data` to `fd` (going on after interrupted or short
// writes); false on an error.
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, const std::string& data);

// Writes `content` to a temporary file beside `path` ("<path>.tmp"),
// flushes it to the device, renames it over `path` and flushes the folder.
// False (and `path` untouched, the temporary removed) when writing,
// flushing or renaming the temporary fails. Once renamed, `path` holds the
// new content: a failed flush of the folder does not make it false.
bool replaceFileDurably(const std::string& path, const std::string& content);

// The same without flushing to the device: a failure leaves the old file,
// and a reader never sees a half-written one, but after a power cut the
// file system decides which content survives.
bool replaceFile(const std::string& path, const std::string& content);

}  // namespace platform
