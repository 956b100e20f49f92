/*
 * Maps sampling intervals to cron expressions, reads the interval setting and provides the waits
 * between samples and between retries. Both waits share one loop that sleeps in short slices and
 * polls a running flag, so a stop ends them early. CycleWait aims at a wall-clock deadline and
 * compares the wall clock with the steady clock to notice a step; JitteredSleep uses the steady
 * clock alone.
 */
#include "exporter_frame/ExporterHelpers.h"

#include <cstdio>
#include <thread>

namespace exporter_frame {

namespace {

// The schedule of an interval without an expression of its own.
constexpr const char* kEveryMinute = "0 */1 * * * *";

}  // namespace

std::string getCronCommand(unsigned seconds)
{
    switch (seconds) {
    case 5:
        return "*/5 * * * * ?";
    case 10:
        return "*/10 * * * * ?";
    case 30:
        return "*/30 * * * * ?";
    case 60:
        return "0 */1 * * * ?";
    case 120:
        return "0 */2 * * * ?";
    case 180:
        return "0 */3 * * * ?";
    case 300:
        return "0 */5 * * * ?";
    case 600:
        return "0 */10 * * * ?";
    case 1200:
        return "0 */20 * * * ?";
    case 1800:
        return "0 */30 * * * ?";
    case 3600:
        return "0 0 */1 * * ?";
    default:
        return kEveryMinute;
    }
}

std::string AlignedCronCommand(unsigned seconds, const std::string& logPrefix, const std::string& connection)
{
    const std::string expression = getCronCommand(seconds);
    if (expression == kEveryMinute)
        std::fprintf(stderr,
                     "%s connection %s: IntervalSeconds %u has no aligned schedule (5, 10, 30, 60, 120, 180, 300, "
                     "600, 1200, 1800 or 3600); sampling once a minute\n",
                     logPrefix.c_str(), connection.c_str(), seconds);
    return expression;
}

namespace {

using std::chrono::microseconds;

// Sleeps in slices of at most 200 ms (at least 1 ms) while `running` stays
// set, until `left` (asked before each slice) says nothing is left; false
// once the flag is seen cleared.
bool waitInSlices(const std::function<microseconds()>& left, const std::atomic<bool>& running)
{
    // The flag is tested before the remaining time, so a cleared flag gives false even when the
    // deadline has passed.
    while (running.load()) {
        const microseconds rest = left();
        if (rest <= microseconds::zero())
            return true;
        // Long waits are cut up so that a stop is noticed within about 200 ms and `left` is asked
        // again, which is how CycleWait sees a clock step in mid-wait.
        if (rest > microseconds(200000))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        else if (rest > microseconds(1000))
            std::this_thread::sleep_for(rest);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Stays nearly constant while both clocks run; setting the wall clock changes it by the size of
// the step.
std::chrono::system_clock::duration wallMinusSteady(std::chrono::system_clock::time_point wall)
{
    return wall.time_since_epoch() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

// `offset_` is computed through `wall_`, so `wall_` must be declared first in the class.
CycleWait::CycleWait(WallClock wall) : wall_(std::move(wall)), offset_(wallMinusSteady(wall_())) {}

// The reference moves only when a step is reported: a jump of -60 s is returned once and then
// counts as normal, while smaller drifts add up until they pass the tolerance.
std::chrono::system_clock::duration CycleWait::step()
{
    const auto offset = wallMinusSteady(wall_());
    const auto moved = offset - offset_;
    if (moved > kStepTolerance || moved < -kStepTolerance) {
        offset_ = offset;
        return moved;
    }
    return std::chrono::system_clock::duration::zero();
}

// The caller's deadline is changed in place. With 300 ms left and the clock set one hour ahead, it
// moves by an hour too and 300 ms remain. `offset_` outlives the call, so a step between two waits
// is caught by the first slice.
bool CycleWait::wait(std::chrono::system_clock::time_point& deadline, const Realign& realign,
                     const std::atomic<bool>& running)
{
    return waitInSlices(
        [&] {
            const auto moved = step();
            if (moved != std::chrono::system_clock::duration::zero())
                deadline = realign ? realign() : deadline + moved;
            return std::chrono::duration_cast<microseconds>(deadline - wall_());
        },
        running);
}

// A negative jitter counts as 0, since the distribution needs an upper bound not below its lower
// one.
bool JitteredSleep(int baseMs, int jitterMs, std::minstd_rand& engine, const std::atomic<bool>& running)
{
    std::uniform_int_distribution<int> draw(0, jitterMs < 0 ? 0 : jitterMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(baseMs + draw(engine));
    return waitInSlices(
        [&] { return std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now()); },
        running);
}

std::time_t CurrentSecond()
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

int64_t IntervalSecondsSetting(const nlohmann::json& connection)
{
    auto it = connection.find("IntervalSeconds");
    if (it == connection.end() || !it->is_number())
        return 5;
    const double value = it->get<double>();
    // The range is checked before the cast, which would be undefined for a value like 1e300.
    // Fractions are cut off: 2.7 gives 2, but 0.5 gives 5 and not 0.
    return value < 1 || value > 1e9 ? 5 : static_cast<int64_t>(value);
}

}  // namespace exporter_frame
