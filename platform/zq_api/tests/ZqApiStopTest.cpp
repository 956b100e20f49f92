// A user's stop cuts its own calls short: the runtime's variable service in
// a process of its own on a private session bus, frozen with SIGSTOP while
// calls of two users are in flight.
#include "ZQ_API_CPP.h"
#include "zq_api/CallCanceller.h"

#include "testsupport/Support.h"
#include "testsupport/VariableServiceHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int32_t result = -1;
    std::vector<ZQ_IPC_VARIABLE> records;
    Clock::duration took{};
};

// Reads `name` on a thread of its own, its calls under `canceller`.
std::future<Outcome> readUnder(zq_api::CallCanceller& canceller, const std::string& name)
{
    return std::async(std::launch::async, [&canceller, name] {
        zq_api::CallCanceller::Scope scope(canceller);
        Outcome outcome;
        std::vector<uint8_t> bytes;
        const auto start = Clock::now();
        outcome.result = ZQ_API_ReadArray({name}, outcome.records, bytes);
        outcome.took = Clock::now() - start;
        return outcome;
    });
}

std::string valueOf(const std::string& name)
{
    std::vector<ZQ_IPC_VARIABLE> records;
    std::vector<uint8_t> bytes;
    if (ZQ_API_ReadArray({name}, records, bytes) != 0 || records.size() != 1)
        return "<no answer>";
    return records[0].value;
}

class ZqApiStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::waitFor([] {
            std::vector<std::string> names;
            return ZQ_API_Get_Names(names) == 0 && !names.empty();
        }, std::chrono::seconds(30)));
    }

    testsupport::VariableServiceProcess service_{{"Count:6:2:7", "Level:11:2:2.5"}};
};

TEST_F(ZqApiStop, CancelCutsOnlyItsOwnCallsShort)
{
    zq_api::CallCanceller stopping, other;
    service_.freeze();
    auto cut = readUnder(stopping, "Count");
    auto waiting = readUnder(other, "Level");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both in flight
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const auto cancelled = Clock::now();
    stopping.cancel();
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(1)), std::future_status::ready)
        << "the call held the stop";
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(1));
    const Outcome outcome = cut.get();
    EXPECT_EQ(outcome.result, 1) << "a call cut short counts as failed";
    EXPECT_TRUE(outcome.records.empty()) << "no record is invented";

    // The other user's call stays in flight and is answered after the thaw.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    service_.thaw();
    const Outcome answered = waiting.get();
    EXPECT_EQ(answered.result, 0);
    ASSERT_EQ(answered.records.size(), 1u);
    EXPECT_EQ(answered.records[0].value, "2.5");
}

TEST_F(ZqApiStop, CallsAfterCancelFailAtOnceWithoutReachingTheRuntime)
{
    zq_api::CallCanceller stopped;
    stopped.cancel();
    {
        zq_api::CallCanceller::Scope scope(stopped);
        std::vector<uint8_t> bytes;
        std::vector<ZQ_IPC_VARIABLE> records;
        std::vector<std::string> names;
        const auto start = Clock::now();
        EXPECT_EQ(ZQ_API_WriteArray({"Count"}, {"99"}, bytes), 1);
        EXPECT_EQ(ZQ_API_ReadArray({"Count"}, records, bytes), 1);
        EXPECT_EQ(ZQ_API_Get_Names(names), 1);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(names.empty());
    }
    EXPECT_EQ(valueOf("Count"), "7") << "the write after the stop reached the runtime";

    // Rearmed (a restarted user) and outside the scope, calls go through.
    stopped.rearm();
    zq_api::CallCanceller::Scope scope(stopped);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ZQ_API_WriteArray({"Count"}, {"8"}, bytes), 0);
    EXPECT_EQ(valueOf("Count"), "8");
}

}  // namespace
