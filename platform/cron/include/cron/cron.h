// Cron expressions of six fields, seconds first: seconds, minutes, hours,
// day of month, month, day of week. Each field is "*" (or "?" for the two
// day fields), a value, a range "a-b", a step "*/s", "a/s" or "a-b/s", or a
// comma-separated list of these; months and days of the week may also be
// given by their English three-letter names (JAN, SUN, in any case).
// Days of the week run from 0 (Sunday) to 6; 7 is Sunday as well. A time
// matches when every field matches it.
#pragma once

#include <bitset>
#include <ctime>
#include <stdexcept>
#include <string>

namespace cron {

// A malformed expression, or a time that cannot be advanced.
class bad_cronexpr : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct cronexpr {
    std::bitset<60> seconds;
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<31> days_of_month;  // bit 0 is the 1st
    std::bitset<12> months;         // bit 0 is January
    std::bitset<7> days_of_week;    // bit 0 is Sunday
    std::string expr;
};

// Parses `expr`; throws bad_cronexpr with the reason.
cronexpr make_cron(const std::string& expr);

// The first local time strictly after the whole second `date` that
// matches `cex`, searching up to four years beyond the year of `date`;
// (std::time_t)-1 when there is none. Throws bad_cronexpr "Invalid time
// expression" when `date` cannot be advanced.
std::time_t cron_next(const cronexpr& cex, std::time_t date);

}  // namespace cron
