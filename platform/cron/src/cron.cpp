/*
 * Turns a six-field text into one bitset per field, then walks local calendar time forward until a
 * moment fits them all. make_cron cuts the text at white space and gives each piece to parseField
 * with the FieldRule holding its bounds and names. cron_next breaks the time into a std::tm and
 * lets findNext jump ahead: advance bumps the coarsest unit that does not fit, and normalise makes
 * the result a real date before the next check. Malformed text ends in bad_cronexpr, a fruitless
 * search in -1.
 */
#include "cron/cron.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace cron {

namespace {

constexpr int kSearchYears = 4;

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    // std::getline reports no empty piece after a final separator, so it is added here: "1," gives
    // "1" and "", and parseField can then reject the empty item. An empty text gives no pieces.
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

// One field's allowed values and names (names[i] stands for first + i).
struct FieldRule {
    const char* field;
    int first;
    int last;
    std::vector<std::string> names;
    bool question;  // "?" allowed
};

int parseValue(const std::string& text, const FieldRule& rule)
{
    std::string upper = text;
    // The character goes in as unsigned char because std::toupper is undefined for negative
    // values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (std::size_t i = 0; i < rule.names.size(); ++i) {
        if (upper == rule.names[i])
            return rule.first + static_cast<int>(i);
    }
    // Digits only, so signs and blanks are refused, and at most four of them, so std::stoi below
    // can neither fail nor overflow.
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw bad_cronexpr(std::string("Invalid value '") + text + "' in the " + rule.field + " field");
    int value = std::stoi(text);
    if (value < rule.first || value > rule.last)
        throw bad_cronexpr(std::string("Value ") + text + " out of range in the " + rule.field + " field");
    return value;
}

// The values of one field as offsets from rule.first.
template <std::size_t N>
std::bitset<N> parseField(const std::string& field, const FieldRule& rule)
{
    std::bitset<N> bits;
    for (const std::string& item : split(field, ',')) {
        std::vector<std::string> stepParts = split(item, '/');
        // An empty item, as in "1,,2", splits into no parts, and "1/2/3" into three; both are
        // refused.
        if (stepParts.empty() || stepParts.size() > 2)
            throw bad_cronexpr(std::string("Invalid item '") + item + "' in the " + rule.field + " field");
        const std::string& range = stepParts[0];
        int from;
        int to;
        if (range == "*" || (rule.question && range == "?")) {
            from = rule.first;
            to = rule.last;
        } else {
            // A leading minus is no sign here: "-1" splits into "" and "1", and parseValue throws
            // on the empty bound.
            std::vector<std::string> bounds = split(range, '-');
            if (bounds.size() == 1) {
                from = to = parseValue(bounds[0], rule);
                // "a/s" runs from a to the end of the field.
                if (stepParts.size() == 2)
                    to = rule.last;
            } else if (bounds.size() == 2) {
                from = parseValue(bounds[0], rule);
                to = parseValue(bounds[1], rule);
                // Ranges do not wrap around, so "5-1" is an error and not 5 to the end plus 0 to
                // 1.
                if (from > to)
                    throw bad_cronexpr(std::string("Invalid range '") + range + "' in the " + rule.field + " field");
            } else {
                throw bad_cronexpr(std::string("Invalid range '") + range + "' in the " + rule.field + " field");
            }
        }
        int step = 1;
        if (stepParts.size() == 2) {
            const std::string& text = stepParts[1];
            // The order matters: std::stoi runs only on one to four digits, and a step of 0 is
            // refused because the loop below would never end.
            if (text.empty() || text.size() > 4 ||
                !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }) ||
                (step = std::stoi(text)) == 0)
                throw bad_cronexpr(std::string("Invalid step '") + text + "' in the " + rule.field + " field");
        }
        // "10-20/5" in the seconds field sets bits 10, 15 and 20. The remainder matters for days
        // of the week, where 7 values share 7 bits plus one alias: 7 % 7 gives bit 0.
        for (int v = from; v <= to; v += step)
            bits.set(static_cast<std::size_t>((v - rule.first) % static_cast<int>(N)));
    }
    return bits;
}

// Normalises `tm` as local time; false when it cannot be represented.
bool normalise(std::tm& tm)
{
    // -1 makes mktime work out daylight saving for the new date; a flag left from the earlier date
    // could shift the hour. mktime also carries overflow, such as month 12 into January of the
    // next year, and refreshes tm_wday, which findNext reads.
    tm.tm_isdst = -1;
    return std::mktime(&tm) != static_cast<std::time_t>(-1);
}

// Moves to the start of the next unit `field` (resetting the smaller ones).
void advance(std::tm& tm, int std::tm::*field)
{
    // The field may now be out of range, for example day 32, so normalise has to run before the
    // fields are used as bit positions.
    ++(tm.*field);
    if (field == &std::tm::tm_mon)
        tm.tm_mday = 1;
    if (field == &std::tm::tm_mon || field == &std::tm::tm_mday)
        tm.tm_hour = 0;
    if (field != &std::tm::tm_min && field != &std::tm::tm_sec)
        tm.tm_min = 0;
    if (field != &std::tm::tm_sec)
        tm.tm_sec = 0;
}

// The first time at or after `tm` that matches, in at most kSearchYears
// years beyond `startYear`; false when there is none.
bool findNext(const cronexpr& cex, std::tm& tm, int startYear)
{
    // The limit ends searches that can never succeed, such as 30 February.
    while (tm.tm_year <= startYear + kSearchYears) {
        // Units are tested from coarse to fine, so a wrong month is skipped in one step and not
        // second by second. For "0 0 12 29 2 *" from 1 March 2026, whole months pass until
        // February, days until the 29th, which first exists in 2028, then hours until 12.
        int std::tm::*mismatch = nullptr;
        if (!cex.months.test(static_cast<std::size_t>(tm.tm_mon)))
            mismatch = &std::tm::tm_mon;
        else if (!cex.days_of_month.test(static_cast<std::size_t>(tm.tm_mday - 1)) ||
                 !cex.days_of_week.test(static_cast<std::size_t>(tm.tm_wday)))
            mismatch = &std::tm::tm_mday;
        else if (!cex.hours.test(static_cast<std::size_t>(tm.tm_hour)))
            mismatch = &std::tm::tm_hour;
        else if (!cex.minutes.test(static_cast<std::size_t>(tm.tm_min)))
            mismatch = &std::tm::tm_min;
        else if (!cex.seconds.test(static_cast<std::size_t>(tm.tm_sec)))
            mismatch = &std::tm::tm_sec;
        else
            return true;
        advance(tm, mismatch);
        if (!normalise(tm))
            return false;
    }
    return false;
}

}  // namespace

cronexpr make_cron(const std::string& expr)
{
    std::istringstream stream(expr);
    std::vector<std::string> fields;
    // Extraction skips runs of blanks and tabs, so spacing around the fields does not matter.
    for (std::string field; stream >> field;)
        fields.push_back(field);
    if (fields.size() != 6)
        throw bad_cronexpr("cron expression must have six fields");

    static const FieldRule kSeconds{"seconds", 0, 59, {}, false};
    static const FieldRule kMinutes{"minutes", 0, 59, {}, false};
    static const FieldRule kHours{"hours", 0, 23, {}, false};
    static const FieldRule kDays{"day of month", 1, 31, {}, true};
    static const FieldRule kMonths{
        "month", 1, 12, {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"}, false};
    static const FieldRule kWeekdays{"day of week", 0, 7, {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}, true};

    cronexpr cex;
    cex.seconds = parseField<60>(fields[0], kSeconds);
    cex.minutes = parseField<60>(fields[1], kMinutes);
    cex.hours = parseField<24>(fields[2], kHours);
    cex.days_of_month = parseField<31>(fields[3], kDays);
    cex.months = parseField<12>(fields[4], kMonths);
    cex.days_of_week = parseField<7>(fields[5], kWeekdays);  // 7 folds onto 0, Sunday
    cex.expr = expr;
    return cex;
}

std::time_t cron_next(const cronexpr& cex, std::time_t date)
{
    std::tm tm{};
    if (localtime_r(&date, &tm) == nullptr)
        return -1;
    std::tm copy = tm;
    // Converted on a copy, since mktime may rewrite its argument; start is compared with the
    // search result below.
    std::time_t start = std::mktime(&copy);
    if (start == static_cast<std::time_t>(-1))
        return -1;
    int startYear = tm.tm_year;
    if (!findNext(cex, tm, startYear))
        return -1;
    std::tm found = tm;
    std::time_t next = std::mktime(&found);
    // findNext also accepts its starting point, but the result must be later. For "0 * * * * *" at
    // 12:00:00 it finds that same second, so the search resumes at 12:00:01 and gives 12:01:00;
    // from 12:00:30 the first search already suffices.
    if (next == start) {
        ++tm.tm_sec;
        if (!normalise(tm))
            throw bad_cronexpr("Invalid time expression");
        // Keeps the original startYear, so stepping over a year's end does not lengthen the
        // search.
        if (!findNext(cex, tm, startYear))
            return -1;
        found = tm;
        next = std::mktime(&found);
    }
    return next;
}

}  // namespace cron
