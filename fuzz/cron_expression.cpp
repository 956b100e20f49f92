// The rule engine's cron expressions: parsed, and when valid the next
// matching time looked for from a fixed date. The time found must lie after
// that date and match every field, and no second in the two minutes after
// the date (up to the time found) may match.
#include "cron/cron.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

namespace {

constexpr std::time_t kFrom = 1700000000;

bool matches(const cron::cronexpr& expression, std::time_t when)
{
    std::tm tm{};
    if (localtime_r(&when, &tm) == nullptr)
        return false;
    return expression.seconds.test(tm.tm_sec % 60) && expression.minutes.test(tm.tm_min) &&
           expression.hours.test(tm.tm_hour) && expression.days_of_month.test(tm.tm_mday - 1) &&
           expression.months.test(tm.tm_mon) && expression.days_of_week.test(tm.tm_wday);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The fixed date is read in one known zone, whatever the machine's.
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cron::cronexpr expression;
    std::time_t next = 0;
    try {
        expression = cron::make_cron(std::string(reinterpret_cast<const char*>(data), size));
        next = cron::cron_next(expression, kFrom);
    } catch (const std::exception&) {
        // The rule engine turns every failure into a script error.
        return 0;
    }
    if (next == static_cast<std::time_t>(-1))
        return 0;
    if (next <= kFrom || !matches(expression, next))
        std::abort();
    for (std::time_t earlier = kFrom + 1; earlier < next && earlier <= kFrom + 120; ++earlier) {
        if (matches(expression, earlier))
            std::abort();
    }
    return 0;
}
