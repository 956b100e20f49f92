/*
 * Checks parsing and searching together by feeding expressions through make_cron and comparing
 * cron_next with calendar times. The fixture sets the process's time zone before each test, and
 * at() builds the expected times with the same local-time rules that the search uses. So a test
 * that needs another zone must select it before calling at().
 */
#include "cron/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs each test in a fixed time zone.
class Cron : public ::testing::Test {
protected:
    void inZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        // Makes the C library read the changed TZ before the next conversion.
        tzset();
    }
    // Setting UTC again for each test undoes a zone chosen by an earlier one.
    void SetUp() override { inZone("UTC"); }

    // Local time to seconds since the epoch.
    static std::time_t at(int year, int month, int day, int hour, int minute, int second)
    {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }
};

TEST_F(Cron, NextMatchingTimes)
{
    struct Case {
        const char* expr;
        std::time_t from;
        std::time_t next;
    };
    // "5/20" means seconds 5, 25 and 45, so from second 46 the next match is 5 in the following
    // minute. The last row expects -1 because February has no 30th.
    const Case cases[] = {
        {"0 * * * * *", at(2026, 1, 1, 12, 0, 0), at(2026, 1, 1, 12, 1, 0)},
        {"0 * * * * *", at(2026, 1, 1, 12, 0, 30), at(2026, 1, 1, 12, 1, 0)},
        {"* * * * * *", at(2026, 1, 1, 12, 0, 0), at(2026, 1, 1, 12, 0, 1)},
        {"*/15 * * * * *", at(2026, 1, 1, 12, 0, 16), at(2026, 1, 1, 12, 0, 30)},
        {"10-20/5 * * * * *", at(2026, 1, 1, 12, 0, 16), at(2026, 1, 1, 12, 0, 20)},
        {"5/20 * * * * *", at(2026, 1, 1, 12, 0, 46), at(2026, 1, 1, 12, 1, 5)},
        {"0 30 8 * * MON-FRI", at(2026, 1, 2, 9, 0, 0), at(2026, 1, 5, 8, 30, 0)},  // Friday -> Monday
        {"0 0 0 1 jan,Jul ?", at(2026, 3, 1, 0, 0, 0), at(2026, 7, 1, 0, 0, 0)},
        {"0 0 12 29 2 *", at(2026, 3, 1, 0, 0, 0), at(2028, 2, 29, 12, 0, 0)},
        {"59 59 23 31 12 7", at(2026, 1, 1, 0, 0, 0), at(2028, 12, 31, 23, 59, 59)},  // first Sunday New Year's Eve
        {"0 0 0 30 2 *", at(2026, 1, 1, 0, 0, 0), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cron::cron_next(cron::make_cron(c.expr), c.from), c.next) << c.expr;
}

TEST_F(Cron, FollowsLocalTimeAcrossDaylightSaving)
{
    inZone("Europe/Berlin");
    // 2026-03-29 02:00 local does not exist: clocks go from 02:00 to 03:00.
    EXPECT_EQ(cron::cron_next(cron::make_cron("0 0 3 * * *"), at(2026, 3, 29, 1, 0, 0)), at(2026, 3, 29, 3, 0, 0));
    // Noon to noon spans only 23 hours here, because the skipped hour lies between them; adding a
    // fixed 24 hours would miss it.
    EXPECT_EQ(cron::cron_next(cron::make_cron("0 0 12 * * *"), at(2026, 3, 28, 12, 0, 0)) - at(2026, 3, 28, 12, 0, 0),
              23 * 3600);
}

TEST_F(Cron, MalformedExpressions)
{
    // Covers wrong field counts, values outside each field's bounds, broken ranges, steps and
    // lists, unknown names, and "?" outside the two day fields.
    const char* bad[] = {"0 * * * *", "0 * * * * * *", "", "60 * * * * *", "* 60 * * * *", "* * 24 * * *",
                         "* * * 0 * *", "* * * 32 * *", "* * * * 13 *", "* * * * * 8", "a * * * * *",
                         "5-1 * * * * *", "*/0 * * * * *", "1-2-3 * * * * *", "1,,2 * * * * *", "? * * * * *",
                         "*/x * * * * *", "-1 * * * * *", "* * * * FOO *"};
    for (const char* expr : bad)
        EXPECT_THROW(cron::make_cron(expr), cron::bad_cronexpr) << expr;
    // EXPECT_THROW checks the type alone, so the message is compared in a handler; FAIL catches
    // the case where nothing is thrown.
    try {
        cron::make_cron("0 * * * *");
        FAIL();
    } catch (const cron::bad_cronexpr& e) {
        EXPECT_STREQ(e.what(), "cron expression must have six fields");
    }
    EXPECT_NO_THROW(cron::make_cron("  0\t0  0 * * ?  "));
}

}  // namespace
