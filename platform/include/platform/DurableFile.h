// Replacing a file so that a power cut at any moment leaves either the old
// content or the new one, never a truncated mix.
#pragma once

#include <string>

namespace platform {

// Writes `content` to a temporary file beside `path` ("<path>.tmp"),
// flushes it to the device, renames it over `path` and flushes the folder.
// False (and `path` untouched, the temporary removed) when any step fails.
bool replaceFileDurably(const std::string& path, const std::string& content);

}  // namespace platform
