#include "exporter_frame/ExporterHelpers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono;

TEST(GetCronCommand, MapsIntervalsAndFallsBackToEveryMinute)
{
    const std::pair<unsigned, const char*> cases[] = {
        {5, "*/5 * * * * ?"},    {10, "*/10 * * * * ?"},   {30, "*/30 * * * * ?"},   {60, "0 */1 * * * ?"},
        {120, "0 */2 * * * ?"},  {180, "0 */3 * * * ?"},   {300, "0 */5 * * * ?"},   {600, "0 */10 * * * ?"},
        {1200, "0 */20 * * * ?"}, {1800, "0 */30 * * * ?"}, {3600, "0 0 */1 * * ?"},
        {0, "0 */1 * * * *"},    {7, "0 */1 * * * *"},     {86400, "0 */1 * * * *"},
    };
    for (const auto& [seconds, expression] : cases)
        EXPECT_EQ(getCronCommand(seconds), expression) << seconds;
}

// In the aligned mode an interval without a schedule of its own still
// samples once a minute, and says so once, naming the connection.
TEST(AlignedCronCommand, NamesTheConnectionWhenTheIntervalFallsBackToEveryMinute)
{
    const struct {
        unsigned seconds;
        const char* said;
    } cases[] = {
        {5, ""},
        {3600, ""},
        {1, "[Gandry] connection 2: IntervalSeconds 1 has no aligned schedule (5, 10, 30, 60, 120, 180, 300, 600, "
            "1200, 1800 or 3600); sampling once a minute\n"},
        {7, "[Gandry] connection 2: IntervalSeconds 7 has no aligned schedule (5, 10, 30, 60, 120, 180, 300, 600, "
            "1200, 1800 or 3600); sampling once a minute\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(AlignedCronCommand(c.seconds, "[Gandry]", "2"), getCronCommand(c.seconds));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.seconds;
    }
}

TEST(CycleWait, ReturnsByDeadlineOrStopFlag)
{
    CycleWait cycle;
    std::atomic<bool> running{false};
    auto past = system_clock::now() - hours(1);
    EXPECT_FALSE(cycle.wait(past, nullptr, running));  // a cleared flag wins over a past deadline

    running = true;
    EXPECT_TRUE(cycle.wait(past, nullptr, running));
    auto soon = system_clock::now() + milliseconds(30);
    EXPECT_TRUE(cycle.wait(soon, nullptr, running));
    EXPECT_GE(system_clock::now(), soon);

    // A stop during a long wait ends it.
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(50));
        running = false;
    });
    auto later = system_clock::now() + hours(1);
    EXPECT_FALSE(cycle.wait(later, nullptr, running));
    stopper.join();
}

// A wall clock stepped back or ahead while a sample is due in 300 ms: the
// wait still ends after about 300 ms, its deadline moved by the step (or
// to the realigned time); a step taken while the producer was busy between
// waits counts too. (A wait on the wall clock lasted the step longer, or
// ended at once.)
TEST(CycleWait, AStepOfTheWallClockMovesTheDeadlineInsteadOfTheWait)
{
    std::atomic<long long> offsetMs{0};
    const CycleWait::WallClock wall = [&] { return system_clock::now() + milliseconds(offsetMs.load()); };
    std::atomic<bool> running{true};
    for (const long long step : {-60000LL, 3600000LL}) {
        for (const bool realigned : {false, true}) {
            for (const bool betweenWaits : {false, true}) {
                SCOPED_TRACE(std::to_string(step) + (realigned ? " realigned" : "") +
                             (betweenWaits ? " between waits" : ""));
                offsetMs = 0;
                CycleWait cycle(wall);
                auto deadline = wall() + milliseconds(300);
                const auto stepped = deadline + milliseconds(step);
                const CycleWait::Realign realign = [&] { return stepped; };
                std::thread stepper;
                if (betweenWaits)
                    offsetMs = step;
                else
                    stepper = std::thread([&] {
                        std::this_thread::sleep_for(milliseconds(100));
                        offsetMs = step;
                    });
                const auto start = steady_clock::now();
                EXPECT_TRUE(cycle.wait(deadline, realigned ? realign : nullptr, running));
                const auto took = steady_clock::now() - start;
                if (stepper.joinable())
                    stepper.join();
                EXPECT_GE(took, milliseconds(290));
                EXPECT_LT(took, milliseconds(900));
                EXPECT_LT(deadline - stepped, milliseconds(50));
                EXPECT_GT(deadline - stepped, milliseconds(-50));
            }
        }
    }
}

TEST(JitteredSleep, SleepsBasePlusTheDrawnJitter)
{
    std::minstd_rand engine(42);
    std::minstd_rand copy = engine;
    const int drawn = std::uniform_int_distribution<int>(0, 40)(copy);
    std::atomic<bool> running{true};
    const auto start = steady_clock::now();
    EXPECT_TRUE(JitteredSleep(20, 40, engine, running));
    EXPECT_GE(steady_clock::now() - start, milliseconds(20 + drawn));
    EXPECT_EQ(engine, copy);  // one draw from the caller's generator
}

// A stop ends the longest reconnect pause at once, so an exporter's stop
// fits in the plug-in host's 5 s.
TEST(JitteredSleep, EndsWhenStopped)
{
    std::minstd_rand engine(42);
    std::atomic<bool> running{true};
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(50));
        running = false;
    });
    const auto start = steady_clock::now();
    EXPECT_FALSE(JitteredSleep(60000, 60000, engine, running));
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    stopper.join();
}

TEST(IntervalSecondsSetting, NotAPositiveNumberIsFive)
{
    const struct {
        const char* json;
        int64_t seconds;
    } cases[] = {
        {R"({"IntervalSeconds": 10})", 10}, {R"({"IntervalSeconds": 2.7})", 2},  {R"({"IntervalSeconds": "10"})", 5},
        {R"({"IntervalSeconds": 0.5})", 5}, {R"({"IntervalSeconds": -1})", 5},   {R"({"IntervalSeconds": 0})", 5},
        {R"({"IntervalSeconds": null})", 5}, {R"({})", 5},                        {R"({"IntervalSeconds": 1e300})", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IntervalSecondsSetting(nlohmann::json::parse(c.json)), c.seconds) << c.json;
}
