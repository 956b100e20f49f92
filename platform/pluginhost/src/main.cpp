// pluginhost <plug-in file>...: runs host plug-ins until SIGTERM or SIGINT.
// Exit status 0 after a stop, 1 when no plug-in could be loaded, 2 without
// arguments.
#include "PluginHost.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

namespace {

// How long the threads of the plug-ins get to end after StopThread. Some
// never end (the REST server runs until the process ends): the whole stop
// stays within a few seconds.
constexpr std::chrono::seconds kStopGrace(3);

// The host keeps its plug-ins reachable until the process ends.
PluginHost* host = nullptr;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <plug-in file>...\n", argv[0]);
        return 2;
    }
    // Blocked before any plug-in thread exists, so every thread inherits the
    // mask and only sigwait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    host = new PluginHost;
    for (int i = 1; i < argc; ++i) {
        std::string error;
        if (!host->load(argv[i], error))
            std::fprintf(stderr, "[pluginhost] cannot load %s: %s\n", argv[i], error.c_str());
    }
    if (host->size() == 0)
        return 1;

    int received = 0;
    sigwait(&stopSignals, &received);
    if (!host->stop(kStopGrace)) {
        // A plug-in thread that does not end cannot be joined; the process
        // ends without running exit handlers under it.
        std::fputs("[pluginhost] plug-in threads still running; exiting\n", stderr);
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
