#include "platform/EndProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define PLATFORM_LEAK_CHECK 1
#endif

namespace platform {

namespace {

// How long a cut-short end waits for a standard stream that another
// thread holds (one blocked writing to a full pipe).
constexpr std::chrono::milliseconds kStreamWait{200};

// Flushes `stream` unless another thread keeps it locked for kStreamWait.
void flushUnlessHeld(std::FILE* stream)
{
    const auto giveUp = std::chrono::steady_clock::now() + kStreamWait;
    while (ftrylockfile(stream) != 0) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fflush(stream);
    funlockfile(stream);
}

}  // namespace

void endProcess(int status, bool cutShort)
{
    if (cutShort) {
        flushUnlessHeld(stdout);
        flushUnlessHeld(stderr);
    } else {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }
    static std::mutex ending;
    ending.lock();
#ifdef PLATFORM_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

}  // namespace platform
