// The count of messages a connection has done, as scans wait on it: a
// waiter wakes when its number is reached (once, not at every message),
// on settling and on stop, and the count never runs ahead of what was
// handed over.
#include "WriteProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Hands over `count` messages; the number of the last.
uint64_t handOver(WriteProgress& progress, int count)
{
    uint64_t last = 0;
    for (int i = 0; i < count; ++i)
        last = progress.handOver();
    return last;
}

}  // namespace

TEST(WriteProgressTest, WaiterWakesWhenItsNumberIsReachedNotAtEveryMessage)
{
    constexpr int kMessages = 20000;
    WriteProgress progress;
    const uint64_t last = handOver(progress, kMessages);
    std::atomic<bool> waiting{false};
    std::atomic<int> looks{0};
    auto waiter = std::async(std::launch::async, [&] {
        waiting = true;
        progress.waitDone(last, [&] {
            ++looks;
            return false;
        });
        return progress.reached(last);
    });
    while (!waiting)
        std::this_thread::yield();
    // Reported as the network thread does, one message at a time, with
    // room for the waiter to run between reports.
    for (int i = 0; i < kMessages; ++i) {
        progress.markDone();
        if (i % 16 == 0)
            std::this_thread::yield();
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    // A look on entry, one when woken, a few spurious wake-ups at most.
    EXPECT_LT(looks.load(), 20);
}

TEST(WriteProgressTest, EveryWaiterReturnsAtItsOwnNumber)
{
    WriteProgress progress;
    const uint64_t first = handOver(progress, 100);
    const uint64_t second = handOver(progress, 100);
    auto waitFor = [&](uint64_t number) {
        return std::async(std::launch::async, [&progress, number] {
            progress.waitDone(number, [] { return false; });
        });
    };
    auto early = waitFor(first);
    auto late = waitFor(second);
    for (int i = 0; i < 100; ++i)
        progress.markDone();
    EXPECT_EQ(early.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    for (int i = 0; i < 100; ++i)
        progress.markDone();
    EXPECT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(WriteProgressTest, CountNeverRunsAheadOfWhatWasHandedOver)
{
    WriteProgress progress;
    handOver(progress, 1);
    // Acknowledgements of messages sent again after a reconnect.
    for (int i = 0; i < 3; ++i)
        progress.markDone();
    const uint64_t next = progress.handOver();
    EXPECT_FALSE(progress.reached(next));
    progress.markDone();
    EXPECT_TRUE(progress.reached(next));
}

TEST(WriteProgressTest, SettlingOrStoppingEndsTheWait)
{
    WriteProgress progress;
    const uint64_t last = handOver(progress, 50);
    auto settled = std::async(std::launch::async, [&] { progress.waitDone(last, [] { return false; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    progress.settleAll();
    EXPECT_EQ(settled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(progress.reached(last));

    const uint64_t more = handOver(progress, 50);
    std::atomic<bool> stop{false};
    auto stopped = std::async(std::launch::async, [&] { progress.waitDone(more, [&] { return stop.load(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    progress.wakeWaiters();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(progress.reached(more));
}
