// The runtime's termination signals (SIGINT, SIGQUIT, SIGTERM) and the
// bound on the shutdown they start.
//
// A thread of its own takes the first signal, whenever it arrives: during
// start-up as well as while running. From then on the orderly shutdown has
// a fixed time; a plug-in call or anything else that still runs then does
// not hold the process, which ends through the given function.
#pragma once

#include <chrono>
#include <memory>

class TerminationWatch {
public:
    using EndProcess = void (*)(bool cutShort);

    // Blocks the termination signals in the calling thread. Called first in
    // the process, before any thread exists, so every thread inherits the
    // mask and only the watch's thread takes them.
    static void blockSignals();

    // Starts the watch's thread. After the first signal the process ends
    // `limit` later at the latest, by `end(true)`.
    TerminationWatch(std::chrono::milliseconds limit, EndProcess end);

    // Whether a termination signal has arrived.
    bool requested() const;
    // Waits until a termination signal arrives or `timeout` has passed;
    // true when one arrived.
    bool waitFor(std::chrono::milliseconds timeout) const;
    // Waits until a termination signal arrives.
    void wait() const;

private:
    struct State;
    // Shared with the thread, which is never joined.
    std::shared_ptr<State> state_;
};
