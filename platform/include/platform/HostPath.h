// Fixed device and installation paths ("/dev/COM2", "/dev/i2c-2", "/mnt/SD",
// "/app/...") are what the code names. When the environment variable
// GATEWAY_ROOT is set, every such absolute path is looked up below that
// folder instead, so tests and development runs never touch the real
// devices. This is the one mechanism the whole project uses for that.
#pragma once

#include <string>

namespace platform {

// The path to open for `fixedPath`: GATEWAY_ROOT + fixedPath when the
// variable is set and non-empty and fixedPath is absolute, else fixedPath.
std::string hostPath(const std::string& fixedPath);

}  // namespace platform
