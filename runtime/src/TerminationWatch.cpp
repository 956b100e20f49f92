/*
 * Turns a termination signal into a flag that other threads can poll or wait on, and starts the
 * countdown that bounds the shutdown. The detached thread works only on copies and the shared
 * state, so it may outlive the watch object.
 */
#include "TerminationWatch.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

sigset_t terminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

struct TerminationWatch::State {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    bool requested = false;
};

void TerminationWatch::blockSignals()
{
    sigset_t signals = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

TerminationWatch::TerminationWatch(std::chrono::milliseconds limit, EndProcess end)
    : state_(std::make_shared<State>())
{
    std::thread([state = state_, limit, end] {
        sigset_t signals = terminationSignals();
        int signal = 0;
        // A nonzero return is an error, not a signal; going on would start the countdown without a
        // request.
        while (sigwait(&signals, &signal) != 0) {
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->requested = true;
        }
        state->arrived.notify_all();
        // Later signals stay pending: the shutdown is under way.
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "Shutdown still running after %lld ms: the process ends now\n",
                     static_cast<long long>(limit.count()));
        end(true);
    }).detach();
}

bool TerminationWatch::requested() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requested;
}

bool TerminationWatch::waitFor(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate is checked before sleeping, so a signal that came earlier returns true at
    // once, and a spurious wake-up does not end the wait.
    return state_->arrived.wait_for(lock, timeout, [this] { return state_->requested; });
}

void TerminationWatch::wait() const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->arrived.wait(lock, [this] { return state_->requested; });
}
