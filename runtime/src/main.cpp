// The runtime process: runs the MainApplication and always exits with 0.
#include "MainApplication.h"
#include "TerminationWatch.h"

#include "platform/EndProcess.h"

#include <chrono>
#include <exception>
#include <iostream>

namespace {

// The time from a termination signal to the end of the process. The
// orderly shutdown stops and closes the plug-ins well within it; a plug-in
// call that hangs does not keep the process alive past it.
constexpr std::chrono::milliseconds kShutdownLimit{4000};

// The rule thread, the D-Bus service thread and the method-table library's
// threads are never joined: the process ends without running static
// destructors under them (see platform::endProcess), always with status 0.
[[noreturn]] void endProcess(bool cutShort)
{
    platform::endProcess(0, cutShort);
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
