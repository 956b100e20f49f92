// A fixed device path ("/dev/COM2", …) made to point at a test device: for
// the life of the object GATEWAY_ROOT names a temp folder in which
// dev/<name> links to `target` (e.g. one end of a PtyPair), so code that
// opens platform::hostPath("/dev/<name>") opens the target.
#pragma once

#include "testsupport/Support.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class DeviceRoot {
public:
    DeviceRoot(const std::string& name, const std::string& target)
    {
        std::filesystem::create_directories(root_.file("dev"));
        std::filesystem::create_symlink(target, root_.file("dev/" + name));
        ::setenv("GATEWAY_ROOT", root_.path().c_str(), 1);
    }
    ~DeviceRoot() { ::unsetenv("GATEWAY_ROOT"); }
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    const std::string& path() const { return root_.path(); }

private:
    TempDir root_;
};

}  // namespace testsupport
