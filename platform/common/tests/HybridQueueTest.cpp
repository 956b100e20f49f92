// The record queue in RAM and in a store folder under a temp folder.
#include "common/HybridQueue.h"

#include "common/SdMount.h"
#include "testsupport/SmallCard.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

std::vector<std::string> payloads(HybridQueue& queue, size_t max = 1000)
{
    std::vector<Record> records;
    EXPECT_TRUE(queue.peekBatch(records, max));
    std::vector<std::string> out;
    for (const Record& r : records)
        out.push_back(r.payload);
    return out;
}

void pushAll(HybridQueue& queue, const std::vector<std::string>& texts)
{
    for (const std::string& text : texts) {
        Record record;
        ASSERT_TRUE(queue.push(text, record)) << text;
        EXPECT_EQ(record.payload, text);
    }
}

size_t segmentFiles(const std::string& folder)
{
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        count += entry.path().extension() == ".seg";
    return count;
}

// GATEWAY_ROOT at a temp folder for the calls that resolve fixed paths.
class RootedTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("GATEWAY_ROOT", root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("GATEWAY_ROOT"); }
    TempDir root;
};

}  // namespace

TEST(HybridQueue, RamQueueIsFifoAndBounded)
{
    HybridQueue queue("", false, 2);
    EXPECT_TRUE(queue.empty());
    pushAll(queue, {"a", "b", "c"});
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(payloads(queue, 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queue.size(), 3u);  // peeking removes nothing
    EXPECT_TRUE(queue.popCommitBatch(2));
    EXPECT_EQ(payloads(queue), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(queue.popCommitBatch(5));
    EXPECT_TRUE(queue.empty());

    // Without a store the queue stays in RAM, beyond its capacity, up to
    // the RAM limit.
    EXPECT_FALSE(queue.forceSwitchToStore());
    EXPECT_TRUE(queue.trySwitchToRam());
    Record record;
    for (size_t i = 0; i < HybridQueue::kRamLimit; ++i)
        ASSERT_TRUE(queue.push("r", record)) << i;
    EXPECT_FALSE(queue.push("overflow", record));
    EXPECT_EQ(queue.size(), HybridQueue::kRamLimit);
}

TEST(HybridQueue, SpillsToTheStoreKeepsOrderAndSurvivesARestart)
{
    TempDir dir;
    const std::string folder = dir.file("store");
    // Payloads as exporters queue them: several lines, commas, empty text.
    const std::vector<std::string> texts{"m,a=1 v=1 1\nm,a=2 v=2 2", "", "('x','y')", "4", "5"};
    {
        HybridQueue queue(folder, true, 3);
        pushAll(queue, {texts[0], texts[1], texts[2]});
        EXPECT_FALSE(queue.inStore());
        EXPECT_EQ(segmentFiles(folder), 0u);
        pushAll(queue, {texts[3], texts[4]});  // RAM full: moves to the store
        EXPECT_TRUE(queue.inStore());
        EXPECT_EQ(payloads(queue), texts);
        EXPECT_TRUE(queue.popCommitBatch(1));
        EXPECT_FALSE(queue.trySwitchToRam());  // records are still stored
    }
    HybridQueue reopened(folder, true, 3);
    EXPECT_TRUE(reopened.inStore());
    EXPECT_EQ(reopened.size(), 4u);
    EXPECT_EQ(payloads(reopened), std::vector<std::string>(texts.begin() + 1, texts.end()));
    pushAll(reopened, {"6"});
    EXPECT_EQ(payloads(reopened).back(), "6");
    EXPECT_TRUE(reopened.popCommitBatch(5));
    EXPECT_TRUE(reopened.empty());
    EXPECT_EQ(segmentFiles(folder), 0u);
    EXPECT_TRUE(reopened.trySwitchToRam());
    pushAll(reopened, {"7"});
    EXPECT_EQ(segmentFiles(folder), 0u);
}

TEST(HybridQueue, ForcedSwitchMovesRamRecordsBehindOlderStoredOnes)
{
    TempDir dir;
    HybridQueue queue(dir.file("store"), true, 1000);
    pushAll(queue, {"1", "2"});
    ASSERT_TRUE(queue.forceSwitchToStore());
    pushAll(queue, {"3"});
    // Many records across segment files, removed in uneven batches.
    std::vector<std::string> expected{"1", "2", "3"};
    for (int i = 4; i <= 250; ++i) {
        pushAll(queue, {std::to_string(i)});
        expected.push_back(std::to_string(i));
    }
    EXPECT_GT(segmentFiles(dir.file("store")), 1u);
    std::vector<std::string> seen;
    while (!queue.empty()) {
        std::vector<Record> batch;
        ASSERT_TRUE(queue.peekBatch(batch, 37));
        for (const Record& r : batch)
            seen.push_back(r.payload);
        ASSERT_TRUE(queue.popCommitBatch(batch.size()));
    }
    EXPECT_EQ(seen, expected);
}

TEST(HybridQueue, DropsATornLastRecordWhenReopened)
{
    TempDir dir;
    const std::string folder = dir.file("store");
    {
        HybridQueue queue(folder, true, 10);
        pushAll(queue, {"first"});
        ASSERT_TRUE(queue.forceSwitchToStore());
    }
    const std::string segment = (*fs::directory_iterator(folder)).path();
    std::string content = testsupport::readFile(segment) + "12\nhalf";
    {
        std::ofstream(segment, std::ios::trunc) << content;
    }
    HybridQueue reopened(folder, true, 10);
    EXPECT_EQ(payloads(reopened), (std::vector<std::string>{"first"}));
    pushAll(reopened, {"second"});
    EXPECT_EQ(payloads(reopened), (std::vector<std::string>{"first", "second"}));
}

TEST(HybridQueue, UnusableStoreFallsBackToRam)
{
    TempDir dir;
    const std::string blocked = dir.write("store", "a file where the folder should be");
    HybridQueue queue(blocked, true, 2);
    EXPECT_FALSE(queue.forceSwitchToStore());
    pushAll(queue, {"a", "b", "c"});
    EXPECT_FALSE(queue.inStore());
    EXPECT_EQ(payloads(queue), (std::vector<std::string>{"a", "b", "c"}));
}

// The store folder removed under a buffering queue (a pulled card): the
// failed read or commit breaks the store once, the queue forgets what was
// stored and goes on with its RAM records instead of failing for good.
TEST(HybridQueue, StoreVanishingUnderTheQueueLeavesItWorkingInRam)
{
    TempDir dir;
    const std::string folder = dir.file("store");
    std::vector<std::string> stored;
    for (int i = 1; i <= 150; ++i)
        stored.push_back(std::to_string(i));

    for (const bool failOnCommit : {false, true}) {
        SCOPED_TRACE(failOnCommit ? "commit fails" : "read fails");
        HybridQueue queue(folder, true, 1000);
        pushAll(queue, stored);
        ASSERT_TRUE(queue.forceSwitchToStore());
        ASSERT_EQ(segmentFiles(folder), 2u);
        if (failOnCommit) {
            std::vector<Record> batch;
            ASSERT_TRUE(queue.peekBatch(batch, 120));
        }
        fs::remove_all(folder);
        pushAll(queue, {"late"});  // the store cannot take it: RAM does

        if (failOnCommit) {
            // The first segment's file is gone already; cutting the second
            // one fails.
            EXPECT_FALSE(queue.popCommitBatch(120));
        } else {
            std::vector<Record> batch{Record()};
            EXPECT_FALSE(queue.peekBatch(batch, 100));
            EXPECT_TRUE(batch.empty());
        }
        EXPECT_EQ(payloads(queue), (std::vector<std::string>{"late"}));
        EXPECT_FALSE(queue.forceSwitchToStore()) << "the store stays broken";
        pushAll(queue, {"later"});
        EXPECT_FALSE(queue.inStore());
        EXPECT_TRUE(queue.popCommitBatch(1));
        EXPECT_EQ(payloads(queue), (std::vector<std::string>{"later"}));
        EXPECT_FALSE(fs::exists(folder)) << "a broken store is not written again";
    }
}

// A full card is not a broken card: what is stored stays and is handed out
// first, new records wait in RAM behind it (trimmed oldest first, stored
// ones never), writing resumes once a delivery or someone else frees room,
// and a partly delivered segment that cannot be rewritten is not a reason
// to drop the store.
TEST(HybridQueue, FullCardKeepsItsRecordsAndTakesMoreWhenRoomIsFreed)
{
    TempDir dir;
    testsupport::SmallCard card(dir.path(), "256k");
    if (!card.mounted)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    const std::string folder = dir.file("store");
    HybridQueue queue(folder, true, 5);
    const std::string pad(1000, 'p');
    auto text = [&](int i) { return std::to_string(i) + pad; };
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        pushAll(queue, {text(i)});
        expected.push_back(text(i));
    }
    ASSERT_TRUE(queue.forceSwitchToStore());
    card.fillLeaving(6000);  // room for a few more records only
    int next = 5;
    while (!queue.storeFull() && next < 200) {
        pushAll(queue, {text(next)});
        expected.push_back(text(next++));
    }
    ASSERT_TRUE(queue.storeFull()) << "the card never filled";
    const size_t stored = queue.size() - queue.ramSize();
    EXPECT_GE(stored, 5u);
    for (int i = 0; i < 30; ++i) {
        pushAll(queue, {text(next)});
        expected.push_back(text(next++));
    }
    EXPECT_TRUE(queue.storeUsable());
    EXPECT_TRUE(queue.forceSwitchToStore()) << "a full store is still a store";
    EXPECT_EQ(payloads(queue), expected);

    // RAM is bounded by dropping its oldest records; the stored ones stay.
    const size_t inRam = queue.ramSize();
    ASSERT_GT(inRam, 10u);
    EXPECT_EQ(queue.trimRam(10), inRam - 10);
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(stored),
                   expected.begin() + static_cast<std::ptrdiff_t>(stored + inRam - 10));
    EXPECT_EQ(payloads(queue), expected);

    // Delivering part of the head segment needs a rewrite the full card
    // cannot take: the delivered records are skipped all the same.
    ASSERT_TRUE(queue.popCommitBatch(2));
    expected.erase(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(payloads(queue), expected);
    EXPECT_TRUE(queue.storeUsable());

    // Someone frees room: after the pause the RAM records move to the card.
    card.free();
    std::this_thread::sleep_for(HybridQueue::kFullRetry + std::chrono::milliseconds(100));
    pushAll(queue, {text(next)});
    expected.push_back(text(next++));
    EXPECT_FALSE(queue.storeFull());
    EXPECT_EQ(queue.ramSize(), 0u);
    EXPECT_EQ(payloads(queue), expected);

    // A reopened queue finds every record still queued, in order (the two
    // delivered ones are gone with the rewrite that now had room).
    std::vector<Record> batch;
    ASSERT_TRUE(queue.peekBatch(batch, 3));
    ASSERT_TRUE(queue.popCommitBatch(3));
    expected.erase(expected.begin(), expected.begin() + 3);
    HybridQueue reopened(folder, true, 5);
    EXPECT_EQ(payloads(reopened), expected);
}

TEST(HybridQueue, OneProducerAndOneSenderKeepEveryRecordInOrder)
{
    TempDir dir;
    HybridQueue queue(dir.file("store"), true, 50);
    constexpr int kRecords = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kRecords; ++i) {
            Record record;
            ASSERT_TRUE(queue.push(std::to_string(i), record));
        }
    });
    std::vector<std::string> seen;
    int round = 0;
    while (seen.size() < static_cast<size_t>(kRecords)) {
        if (++round % 7 == 0)
            queue.forceSwitchToStore();
        if (queue.empty()) {
            queue.trySwitchToRam();
            std::this_thread::yield();
            continue;
        }
        std::vector<Record> batch;
        ASSERT_TRUE(queue.peekBatch(batch, 100));
        for (const Record& r : batch)
            seen.push_back(r.payload);
        ASSERT_TRUE(queue.popCommitBatch(batch.size()));
    }
    producer.join();
    for (int i = 0; i < kRecords; ++i)
        ASSERT_EQ(seen[i], std::to_string(i));
}

TEST_F(RootedTest, FactoryAndResolverWorkBelowTheStoreDirectory)
{
    fs::create_directories(root.file("mnt/SD"));
    ASSERT_TRUE(QueuePathResolver::ensureDir("/mnt/SD/mysql"));
    const std::string keyA = QueuePathResolver::makeKey({"Number=1", "Table=t"});
    EXPECT_EQ(keyA, QueuePathResolver::makeKey({"Number=1", "Table=t"}));
    EXPECT_NE(keyA, QueuePathResolver::makeKey({"Number=1Table=t"}));
    EXPECT_NE(keyA, QueuePathResolver::makeKey({"Number=1", "Table=u"}));

    auto queue = QueueFactory::MakeHybridQueue("/mnt/SD/mysql", keyA, true, 10, 1, "Ferrun");
    pushAll(*queue, {"row"});
    ASSERT_TRUE(queue->forceSwitchToStore());
    EXPECT_EQ(segmentFiles(root.file("mnt/SD/mysql/" + keyA)), 1u);

    // A key that is not a folder name never leaves the store directory.
    auto unsafe = QueueFactory::MakeHybridQueue("/mnt/SD/mysql", "../escape", true, 10, 2, "Ferrun");
    EXPECT_FALSE(unsafe->forceSwitchToStore());
    EXPECT_FALSE(fs::exists(root.file("mnt/SD/escape")));

    const std::string orphan = QueuePathResolver::makeKey({"Number=2"});
    fs::create_directories(root.file("mnt/SD/mysql/" + orphan));
    root.write("mnt/SD/mysql/README", "kept");
    EXPECT_TRUE(QueuePathResolver::cleanupOrphans("/mnt/SD/mysql", {keyA}));
    EXPECT_TRUE(fs::exists(root.file("mnt/SD/mysql/" + keyA)));
    EXPECT_FALSE(fs::exists(root.file("mnt/SD/mysql/" + orphan)));
    EXPECT_TRUE(fs::exists(root.file("mnt/SD/mysql/README")));
}

TEST_F(RootedTest, SdCardIsUsableOnlyAsAFolder)
{
    std::string message;
    EXPECT_FALSE(SdMount::MountSd("/mnt/SD", &message));
    EXPECT_NE(message.find("missing"), std::string::npos) << message;
    fs::create_directories(root.file("mnt/SD"));
    EXPECT_TRUE(SdMount::MountSd("/mnt/SD", &message));
    EXPECT_NE(message.find("ready"), std::string::npos) << message;
    EXPECT_TRUE(SdMount::MountSd("/mnt/SD", nullptr));
}
