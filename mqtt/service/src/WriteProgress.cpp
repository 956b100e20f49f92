#include "WriteProgress.h"

void WriteProgress::markDone()
{
    uint64_t done = done_.load();
    while (done < handedOver_.load() && !done_.compare_exchange_weak(done, done + 1)) {
    }
    wakeIfAwaited();
}

void WriteProgress::settleAll()
{
    uint64_t target = handedOver_.load();
    uint64_t done = done_.load();
    while (done < target && !done_.compare_exchange_weak(done, target)) {
    }
    wakeWaiters();
}

void WriteProgress::wakeIfAwaited()
{
    // A waiter stores its number before it checks the count, and the count
    // grows before this reads the number: one of the two sees the other.
    // The lock orders the notification after the waiter started waiting.
    if (reached(awaited_.load()))
        wakeWaiters();
}

void WriteProgress::wakeWaiters()
{
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

void WriteProgress::waitDone(uint64_t number, const std::function<bool()>& stopped)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto entry = waiting_.insert(number);
    awaited_ = *waiting_.begin();
    changed_.wait(lock, [&] { return reached(number) || stopped(); });
    waiting_.erase(entry);
    awaited_ = waiting_.empty() ? kNoneWaiting : *waiting_.begin();
}
