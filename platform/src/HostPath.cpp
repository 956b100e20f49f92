/*
 * Puts the folder named by GATEWAY_ROOT in front of absolute paths, reading the variable on each
 * call; other paths come back unchanged.
 */
#include "platform/HostPath.h"

#include <cstdlib>

namespace platform {

std::string hostPath(const std::string& fixedPath)
{
    const char* root = std::getenv("GATEWAY_ROOT");
    if (root == nullptr || *root == '\0' || fixedPath.empty() || fixedPath.front() != '/')
        return fixedPath;
    std::string mapped(root);
    // A root of "/" becomes empty here, so "/dev/COM2" stays "/dev/COM2".
    while (!mapped.empty() && mapped.back() == '/')
        mapped.pop_back();
    return mapped + fixedPath;
}

}  // namespace platform
