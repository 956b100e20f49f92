// How the agent ends on a failure it cannot serve past.
#pragma once

#include "platform/EndProcess.h"

namespace agent {

// Ends the agent at once with status 1. The discovery loop and the command
// server run on threads of their own, neither ever joined: when one fails
// the other may be in the middle of its work, so the process ends without
// running static destructors under it (the command server is one).
[[noreturn]] inline void endWithFailure()
{
    constexpr int kFailureStatus = 1;
    platform::endProcess(kFailureStatus, true);
}

}  // namespace agent
