/*
 * Keeps one working folder for the whole process, points the agent at it through the environment,
 * and aborts on a broken invariant.
 */
#include "agent_sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace fuzz {

const Workspace& agentWorkspace(const std::string& name)
{
    static std::unique_ptr<Workspace> workspace;
    // A later call with another name still gets the first folder.
    if (!workspace) {
        const char* tmp = std::getenv("TMPDIR");
        // Copied, since setenv may invalidate the pointer getenv returned.
        const std::string saved = tmp != nullptr ? tmp : "";
        if (::access("/dev/shm", W_OK) == 0)
            ::setenv("TMPDIR", "/dev/shm", 1);
        workspace = std::make_unique<Workspace>(name);
        // Tells an unset TMPDIR from an empty one, so each is restored as it was.
        if (tmp != nullptr)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    return *workspace;
}

const Workspace& agentDeviceRoot(const std::string& name)
{
    const Workspace& workspace = agentWorkspace(name);
    silenceStdout();
    ::setenv("GATEWAY_ROOT", workspace.path().c_str(), 1);
    return workspace;
}

void agentFail(const char* target, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", target, why.c_str());
    std::abort();
}

}  // namespace fuzz
