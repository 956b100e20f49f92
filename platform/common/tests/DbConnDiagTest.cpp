/*
 * Checks that reports made through a connection's reporter end up as the last entry for that
 * connection and category, with a running count. One test follows a single connection and its log
 * lines, the other reports from four threads at once.
 */
#include "common/DbConnDiag.h"

#include <gtest/gtest.h>

#include <thread>

TEST(DbConnDiag, ReportersRecordTheLastReportAndLogStatusChanges)
{
    DbConnDiag diagnostics("postgresql", {DbConnDiag::ConnectionId(1, "db", 5432, "plant")}, true, "ready", true);
    const DbConnDiag::Reporter reporter = diagnostics.For(1);
    testing::internal::CaptureStderr();
    reporter.Report(0, 0, "connection refused", DbConnDiag::Meta().set("host", "db:5432").set("phase", "connect"));
    // Still failed, so no second log line is expected, though the report is counted.
    reporter.Report(0, 0, "connection refused again", DbConnDiag::Meta().set("errno", 111));
    reporter.Report(0, 1, "connected");
    // A reporter not obtained from For() belongs to no diagnostics: it adds neither a log line nor
    // to the count.
    DbConnDiag::Reporter().Report(0, 0, "reports nowhere");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[DbConnDiag][postgresql] connection 1 category 0 failed: connection refused host=db:5432 phase=connect\n"
              "[DbConnDiag][postgresql] connection 1 category 0 ok: connected\n");

    DbConnDiag::Entry entry;
    ASSERT_TRUE(diagnostics.last(1, DbConnDiag::kConnect, entry));
    EXPECT_EQ(entry.status, DbConnDiag::kOk);
    EXPECT_EQ(entry.message, "connected");
    // The last report replaces the whole entry, so host, phase and errno of the failures are gone.
    EXPECT_TRUE(entry.meta.empty());
    EXPECT_EQ(entry.count, 3u);
    // Nothing was reported in this category, so there is no entry to find.
    EXPECT_FALSE(diagnostics.last(1, DbConnDiag::kTls, entry));
}

TEST(DbConnDiag, ReportsFromManyThreads)
{
    DbConnDiag diagnostics("mysql", {}, false, "no card", false);
    std::vector<std::thread> clients;
    for (int number = 1; number <= 4; ++number) {
        // Each thread reports under its own number, so its last report, i = 499, must be the one
        // left in the entry.
        clients.emplace_back([reporter = diagnostics.For(number)] {
            for (int i = 0; i < 500; ++i)
                reporter.Report(5, i % 2, "insert", DbConnDiag::Meta().set("errno", i));
        });
    }
    for (std::thread& t : clients)
        t.join();
    // A number outside the configured ids is recorded all the same.
    for (int number = 1; number <= 4; ++number) {
        DbConnDiag::Entry entry;
        ASSERT_TRUE(diagnostics.last(number, 5, entry));
        EXPECT_EQ(entry.count, 500u);
        // The number given to set() reads back as text.
        EXPECT_EQ(entry.meta.at("errno"), "499");
    }
}
