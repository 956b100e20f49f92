#include "exporter_frame/RefusedBatch.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <filesystem>

using exporter_frame::RefusedBatch;

TEST(RefusedBatch, ClassifiesSqlStatesByClass)
{
    for (const char* state : {"21S01", "22001", "23505", "42601", "42S02"})
        EXPECT_TRUE(exporter_frame::IsContentRefusal(state)) << state;
    for (const char* state : {"", "08006", "40001", "53100", "57014", "HY000", "22", "2200"})
        EXPECT_FALSE(exporter_frame::IsContentRefusal(state)) << state;
}

// Three refusals set a batch aside; meanwhile the retries take the refused
// batch only. The file holds the reason on one line and the records in the
// queue's framing; a folder holding its bytes' worth takes no more, and
// without a card the batch is dropped. Each outcome is said once.
TEST(RefusedBatch, SetsABatchAsideAfterItsTriesWithinTheFolderBound)
{
    testsupport::TempDir dir;
    const std::string folder = dir.file("q1.refused");
    RefusedBatch refused("[Test]", RefusedBatch::kTries, 80);  // room for one of these batches
    EXPECT_EQ(refused.batchLimit(100), 100u);
    EXPECT_FALSE(refused.refusedAgain(7));
    EXPECT_EQ(refused.batchLimit(100), 7u);
    EXPECT_FALSE(refused.refusedAgain(7));
    EXPECT_TRUE(refused.refusedAgain(7));

    const std::vector<std::string> records{"('a', 1)", "", "two\nlines"};
    testing::internal::CaptureStderr();
    const std::string path = refused.setAside(folder, records, "SQLSTATE 42601: syntax\nerror");
    const std::string full = refused.setAside(folder, records, "again");
    const std::string none = refused.setAside("", records, "no card");
    const std::string said = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
    EXPECT_EQ(testsupport::readFile(path), "# SQLSTATE 42601: syntax error\n8\n('a', 1)\n0\n\n9\ntwo\nlines\n");
    EXPECT_EQ(refused.batchLimit(100), 100u) << "counting starts again";
    EXPECT_TRUE(full.empty());
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(said, "[Test] 3 records refused 3 times, set aside in " + path + ": SQLSTATE 42601: syntax error\n"
                    "[Test] 3 records refused 3 times and dropped (the set-aside folder is full): again\n"
                    "[Test] 3 records refused 3 times and dropped (no SD card): no card\n");
}
