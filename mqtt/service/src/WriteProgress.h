// How far a connection got with the messages handed to it: each message
// gets a number in hand-over order, and a count of those done (written,
// acknowledged or dropped) grows as the network thread reports them. A
// scan waits until the count reaches its last message's number.
//
// Handing over and reporting take no lock: a waiter is woken once, when
// the count reaches the smallest number waited for, not at every message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

class WriteProgress {
public:
    // The number of the message being handed over (from 1).
    uint64_t handOver() { return handedOver_.fetch_add(1) + 1; }
    // One message is done. A count over the connection, not of these very
    // messages: never more done than were handed over (acknowledgements of
    // messages sent again after a reconnect count against newer ones).
    void markDone();
    // Every message handed over is done (the connection is gone).
    void settleAll();
    // Whether `number` messages are done.
    bool reached(uint64_t number) const { return done_.load() >= number; }
    // Waits until `number` messages are done or `stopped()` holds;
    // wakeWaiters() makes every waiter look again.
    void waitDone(uint64_t number, const std::function<bool()>& stopped);
    void wakeWaiters();

private:
    static constexpr uint64_t kNoneWaiting = UINT64_MAX;

    // Wakes the waiters when the count reached the smallest number waited for.
    void wakeIfAwaited();

    std::atomic<uint64_t> handedOver_{0};
    std::atomic<uint64_t> done_{0};
    // The smallest number waited for (kNoneWaiting when no one waits): set
    // under mutex_ before a waiter checks the count, read after a report.
    std::atomic<uint64_t> awaited_{kNoneWaiting};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<uint64_t> waiting_;
};
