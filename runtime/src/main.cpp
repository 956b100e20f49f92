// The runtime process: runs the MainApplication and always exits with 0.
#include "MainApplication.h"
#include "TerminationWatch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define RUNTIME_LEAK_CHECK 1
#endif

namespace {

// The time from a termination signal to the end of the process. The
// orderly shutdown stops and closes the plug-ins well within it; a plug-in
// call that hangs does not keep the process alive past it.
constexpr std::chrono::milliseconds kShutdownLimit{4000};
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

// Ends the process without running static destructors or exit handlers.
// The rule thread, the D-Bus service thread and the method-table library's
// threads are never joined: they may still run and use the variables, the
// plug-ins' objects and library state that static destructors would tear
// down under them. A shutdown cut short flushes only the standard streams,
// and only when no other thread holds them: the thread it did not wait for
// may hold any stream.
[[noreturn]] void endProcess(bool cutShort)
{
    if (cutShort) {
        flushUnlessHeld(stdout);
        flushUnlessHeld(stderr);
    } else {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }
    // The first caller ends the process; the other one waits for that.
    static std::mutex ending;
    ending.lock();
#ifdef RUNTIME_LEAK_CHECK
    // The check the sanitizer would otherwise run at exit.
    __lsan_do_leak_check();
#endif
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    TerminationWatch::blockSignals();
    TerminationWatch termination(kShutdownLimit, endProcess);
    try {
        MainApplication application(termination);
        application.run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    endProcess(false);
}
