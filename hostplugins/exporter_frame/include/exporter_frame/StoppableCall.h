// A blocking call that a stop must not wait for, such as a host-name lookup
// whose name server never answers (the resolver's own time-outs add up to
// many seconds): it runs on a thread of its own, and its caller waits for
// its result only until a stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace exporter_frame {

// How often a wait for a call looks for a stop.
inline constexpr std::chrono::milliseconds kStoppableCallSlice{100};

// Runs `call` (returning a Result) on a thread of its own and returns its
// result; nothing once `stopping` is set before the result is there (when
// it is set already, the call does not run). A call given up that way runs
// on to its end alone and then hands its result to `discard` (which frees
// what the result holds), unless the process ends first: `call` and
// `discard` carry copies of what they use and nothing of the caller's,
// which may be gone by then. Without a thread to spare the call runs on the
// caller's thread.
template <typename Call, typename Discard>
auto callUnlessStopped(const Call& call, const Discard& discard, const std::atomic<bool>& stopping)
    -> std::optional<decltype(call())>
{
    using Result = decltype(call());
    if (stopping.load())
        return std::nullopt;
    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
        bool abandoned = false;
    };
    auto handover = std::make_shared<Handover>();
    try {
        std::thread([handover, call, discard] {
            Result result = call();
            std::unique_lock<std::mutex> lock(handover->mutex);
            if (handover->abandoned) {
                lock.unlock();
                discard(result);
                return;
            }
            handover->result = std::move(result);
            handover->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return call();
    }
    std::unique_lock<std::mutex> lock(handover->mutex);
    while (!handover->result) {
        if (stopping.load()) {
            handover->abandoned = true;
            return std::nullopt;
        }
        handover->done.wait_for(lock, kStoppableCallSlice);
    }
    return std::move(handover->result);
}

}  // namespace exporter_frame
