// Small pieces every database exporter uses: the interval-to-cron table,
// the stoppable waits and the producer-to-sender wake-up context.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace exporter_frame {

// A six-field cron expression (seconds first) for an interval in seconds:
// 5, 10, 30, 60, 120, 180, 300, 600, 1200, 1800 and 3600 have their own
// expression ("*/5 * * * * ?", ..., "0 0 */1 * * ?"); any other value gives
// "0 */1 * * * *" (every minute).
std::string getCronCommand(unsigned seconds);

// getCronCommand for a connection in the aligned mode ("Cycle-Time
// Alignment"). An interval without an expression of its own says so in one
// line on standard error: "<logPrefix> connection <connection>:
// IntervalSeconds <seconds> has no aligned schedule (5, 10, 30, 60, 120,
// 180, 300, 600, 1200, 1800 or 3600); sampling once a minute".
std::string AlignedCronCommand(unsigned seconds, const std::string& logPrefix, const std::string& connection);

// A producer's wait for the wall-clock time its next sample is due. Time
// stamps and schedules are wall-clock, but the wait runs on the steady
// clock: a step of the wall clock (a corrected RTC, an NTP step, either
// way) moves the deadline along at once instead of stretching the wait by
// the step or cutting it short. One object per producer: it also sees steps
// that happen while the producer samples.
class CycleWait {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    // Gives the next due time after a step (an aligned schedule's next
    // second); empty: the deadline moves by the step.
    using Realign = std::function<std::chrono::system_clock::time_point()>;

    // Differences between the wall clock and the steady clock of more than
    // this count as a step.
    static constexpr std::chrono::milliseconds kStepTolerance{1000};

    explicit CycleWait(WallClock wall = &std::chrono::system_clock::now);

    // Sleeps in slices of at most 200 ms until the wall clock reaches
    // `deadline`, as long as `running` stays set; a step moves `deadline`
    // (see Realign). True when the deadline was reached with the flag set,
    // false as soon as the flag is seen cleared (at once when it is clear on
    // entry).
    bool wait(std::chrono::system_clock::time_point& deadline, const Realign& realign,
              const std::atomic<bool>& running);

private:
    // The wall clock's step since the last look; zero within the tolerance.
    std::chrono::system_clock::duration step();

    WallClock wall_;
    std::chrono::system_clock::duration offset_;  // wall minus steady at the last look
};

// Waits base plus a whole number of milliseconds drawn uniformly from 0 to
// jitter (both included) with the caller's generator, in slices on the
// steady clock (a step of the wall clock does not stretch it): false as
// soon as `running` is seen cleared.
bool JitteredSleep(int baseMs, int jitterMs, std::minstd_rand& engine, const std::atomic<bool>& running);

// A schema statement the server refuses for good (a bad name, say) is tried
// again only this rarely: the configuration has to change first.
constexpr int kPermanentSchemaRetryMs = 60000;

// The current second of the clock deadlines are waited on. Stamps and
// schedule look-ups use it too: std::time() reads a coarser clock that can
// still show the second before a deadline just reached.
std::time_t CurrentSecond();

// A connection's "IntervalSeconds": 5 when missing, not a JSON number, or
// below 1 (0 or a text would sample without pause).
int64_t IntervalSecondsSetting(const nlohmann::json& connection);

// Shared by a producer and its sender: the producer sets `pending` under the
// mutex and notifies; the sender waits on it.
struct QueueWaitContext {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
};

}  // namespace exporter_frame

// The exporters call these without a namespace.
using exporter_frame::AlignedCronCommand;
using exporter_frame::getCronCommand;
using exporter_frame::CurrentSecond;
using exporter_frame::CycleWait;
using exporter_frame::IntervalSecondsSetting;
using exporter_frame::JitteredSleep;
using exporter_frame::kPermanentSchemaRetryMs;
using exporter_frame::QueueWaitContext;
