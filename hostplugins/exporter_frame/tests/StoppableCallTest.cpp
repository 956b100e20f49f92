// Blocking calls a stop does not wait for.
#include "exporter_frame/StoppableCall.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

// A call given up at a stop hands its result, once it is there, to its
// discard (the PostgreSQL exporter frees the connection it started there);
// a call that ends first returns its result, and none runs once stopped.
TEST(StoppableCall, ResultIsReturnedOrDiscardedWhenGivenUpAtAStop)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stopping{false};
    EXPECT_EQ(exporter_frame::callUnlessStopped([] { return 7; }, [](int) { ADD_FAILURE() << "discarded"; }, stopping),
              std::optional<int>(7));

    struct Blocked {
        std::promise<void> release;
        std::promise<int> discarded;
    };
    auto blocked = std::make_shared<Blocked>();
    std::shared_future<void> released = blocked->release.get_future().share();
    std::future<int> discarded = blocked->discarded.get_future();
    std::future<std::optional<int>> waiting = std::async(std::launch::async, [&] {
        return exporter_frame::callUnlessStopped(
            [released] {
                released.wait();
                return 8;
            },
            [blocked](int result) { blocked->discarded.set_value(result); }, stopping);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const auto stopped = Clock::now();
    stopping = true;
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(Clock::now() - stopped, exporter_frame::kStoppableCallSlice * 3);
    EXPECT_FALSE(waiting.get());
    blocked->release.set_value();
    ASSERT_EQ(discarded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(discarded.get(), 8);

    EXPECT_FALSE(exporter_frame::callUnlessStopped(
        [] {
            ADD_FAILURE() << "ran after the stop";
            return 0;
        },
        [](int) {}, stopping));
}
