// What the agent's fuzz targets share: the device root they work in.
#pragma once

#include "FuzzSupport.h"

#include <string>

namespace fuzz {

// The working folder of an agent target, made in /dev/shm when that can be
// used: the agent replaces files by renames, which a disk's file system may
// flush to storage every time. Made on the first call, then the same.
const Workspace& agentWorkspace(const std::string& name);

// agentWorkspace(name) made the device root (GATEWAY_ROOT) of this
// process, with standard output silenced (the agent reports to it).
const Workspace& agentDeviceRoot(const std::string& name);

// Reports a broken invariant of `target` on standard error and aborts.
[[noreturn]] void agentFail(const char* target, const std::string& why);

}  // namespace fuzz
