// When a new-generation exporter's producer (PostgreSQL, InfluxDB) takes its
// next sample.
#pragma once

#include "exporter_frame/ExporterHelpers.h"

#include <cron/cron.h>

#include <chrono>
#include <ctime>

namespace exporter_frame {

// `cycleStart` plus `interval`; when `aligned`, the schedule's next time
// after now instead. Should the clock be out of the schedule's range, the
// fixed interval keeps the producer going.
inline std::chrono::system_clock::time_point nextCycleDeadline(std::chrono::system_clock::time_point cycleStart,
                                                               std::chrono::seconds interval, bool aligned,
                                                               const cron::cronexpr& schedule)
{
    auto deadline = cycleStart + interval;
    if (aligned) {
        try {
            const std::time_t next = cron::cron_next(schedule, CurrentSecond());
            if (next != static_cast<std::time_t>(-1))
                deadline = std::chrono::system_clock::from_time_t(next);
        } catch (const cron::bad_cronexpr&) {
        }
    }
    return deadline;
}

// What a step of the wall clock makes of the deadline (CycleWait): the
// schedule's next time after the new time when `aligned`, so samples stay
// on their seconds; else the deadline moves by the step. `schedule` must
// outlive the result.
inline CycleWait::Realign cycleRealign(bool aligned, const cron::cronexpr& schedule)
{
    if (!aligned)
        return nullptr;
    return [&schedule] {
        const auto now = std::chrono::system_clock::now();
        return nextCycleDeadline(now, std::chrono::seconds(1), true, schedule);
    };
}

}  // namespace exporter_frame
