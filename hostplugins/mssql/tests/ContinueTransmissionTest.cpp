#include "mssql/ContinueTransmission.h"

#include "testsupport/SmallCard.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using mssql::ContinueTransmission;
using mssql::RowGroupQueue;
using mssql::RowList;
using mssql::SpillReadBack;

namespace {

RowList sample(int n) {
    const std::string v = std::to_string(n);
    return {"2026-12-17", "10:00:0" + v, "a", "Read", "Float", v, "GOOD"};
}

RowGroupQueue samples(int from, int to) {
    RowGroupQueue q;
    for (int i = from; i <= to; ++i) q.push_back(sample(i));
    return q;
}

// A device root (GATEWAY_ROOT) with an SD device, "/mnt/SD" listed as
// mounted, and a df on PATH that reports the percentage in `usePercent`.
class SdCard {
public:
    SdCard() {
        root_.write("dev/mmcblk1p1", "");
        root_.write("proc/mounts", "/dev/mmcblk1p1 /mnt/SD vfat rw 0 0\n");
        root_.write("bin/df", "#!/bin/sh\necho 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                              "echo \"$2 100 80 20 $(cat " + root_.file("use") + ")% /mnt/SD\"\n");
        ::chmod(root_.file("bin/df").c_str(), 0755);
        usePercent(10);
        path_ = std::getenv("PATH");
        ::setenv("PATH", (root_.file("bin") + ":" + path_).c_str(), 1);
        ::setenv("GATEWAY_ROOT", root_.path().c_str(), 1);
    }
    ~SdCard() {
        ::unsetenv("GATEWAY_ROOT");
        ::setenv("PATH", path_.c_str(), 1);
    }
    void usePercent(int p) { root_.write("use", std::to_string(p)); }
    std::string store() const { return root_.file("mnt/SD/mssql"); }
    const testsupport::TempDir& root() const { return root_; }

private:
    testsupport::TempDir root_;
    std::string path_;
};

// Every row group of a spill file, in order.
RowGroupQueue rowsIn(const std::string& path) {
    RowGroupQueue rows;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) rows.push_back(ContinueTransmission::DecodeLine(line));
    return rows;
}

// A connection's mover: its queues and its read-back of the card. The
// tests play the writer by taking row groups from the sending queue.
struct Mover {
    explicit Mover(const std::string& store) : readBack(store, "1") {}
    void round(bool saveData) {
        ContinueTransmission::Round(saveData, readBack, {sending, incoming, sendingMutex, incomingMutex});
    }
    RowGroupQueue sending, incoming;
    std::mutex sendingMutex, incomingMutex;
    SpillReadBack readBack;
};

// The writer of a server that takes everything: empties the sending queue
// as the mover fills it, keeping what it took.
class Writer {
public:
    explicit Writer(Mover& mover)
        : thread_([this, &mover] {
              while (!stop_) {
                  {
                      std::lock_guard<std::mutex> lock(mover.sendingMutex);
                      std::lock_guard<std::mutex> written(mutex_);
                      written_.insert(written_.end(), mover.sending.begin(), mover.sending.end());
                      mover.sending.clear();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
    }
    RowGroupQueue written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    RowGroupQueue written_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(SpillLine, RoundTripsFieldsAndRejectsBrokenLines) {
    const RowList plain = sample(1);
    EXPECT_EQ(ContinueTransmission::EncodeLine(plain), "2026-12-17,10:00:01,a,Read,Float,1,GOOD");
    const RowList odd = {"d", "t", "a,b", "back\\slash", "line\nbreak\r", "", "x"};
    EXPECT_EQ(ContinueTransmission::DecodeLine(ContinueTransmission::EncodeLine(odd)), odd);
    EXPECT_TRUE(ContinueTransmission::DecodeLine("a,b,c").empty());
    EXPECT_EQ(ContinueTransmission::DecodeLine("1,2,3,4,5,6,7,1,2,3,4,5,6,7").size(), 14u);
}

TEST(SpillFiles, NamesBelongToTheirKeyAndRollOverBySize) {
    testsupport::TempDir dir;
    EXPECT_EQ(ContinueTransmission::GetFirstFileName(dir.path(), "1"), "");
    EXPECT_EQ(ContinueTransmission::GetFinalFileName(dir.path(), "1"), dir.file("1.1"));
    dir.write("11.1", "x\n");
    dir.write("1.x", "x\n");
    dir.write("1.10", "x\n");
    dir.write("1.9", "x\n");
    EXPECT_EQ(ContinueTransmission::GetFirstFileName(dir.path(), "1"), dir.file("1.9"));
    EXPECT_EQ(ContinueTransmission::GetFinalFileName(dir.path(), "1"), dir.file("1.10"));
    dir.write("1.10", std::string(1000000, 'x'));
    EXPECT_EQ(ContinueTransmission::GetFinalFileName(dir.path(), "1"), dir.file("1.10"));
    dir.write("1.10", std::string(1000001, 'x'));
    EXPECT_EQ(ContinueTransmission::GetFinalFileName(dir.path(), "1"), dir.file("1.11"));
}

// Reading back takes blocks of 6000 row groups and rewrites nothing; the
// file stays until its row groups have left the sending queue (they were
// only in RAM before: a restart or power cut while a backlog drained lost
// up to 6000 of them).
TEST(ReadBack, ReadsInBlocksAndRemovesAFileOnlyOnceItsRowsLeftTheQueue) {
    testsupport::TempDir dir;
    const std::string path = dir.file("1.1");
    RowGroupQueue written;
    for (int i = 0; i < 6001; ++i) written.push_back({"d", "t", std::to_string(i), "r", "Float", "1", "GOOD"});
    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, RowGroupQueue(written.begin(), written.begin() + 3000)));
    { std::ofstream(path, std::ios::app) << "\n\n"; }  // empty lines are skipped
    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, RowGroupQueue(written.begin() + 3000, written.end())));
    const std::string content = testsupport::readFile(path);

    SpillReadBack readBack(dir.path(), "1");
    RowGroupQueue sending;
    std::mutex mutex;
    ASSERT_TRUE(readBack.readInto(sending, mutex));
    ASSERT_EQ(sending.size(), 6000u);
    EXPECT_EQ(sending.front(), written.front());
    EXPECT_EQ(sending.back(), written[5999]);
    ASSERT_TRUE(readBack.readInto(sending, mutex));
    EXPECT_EQ(sending, written);
    EXPECT_FALSE(readBack.readInto(sending, mutex)) << "nothing left to read";
    EXPECT_EQ(testsupport::readFile(path), content) << "nothing rewritten";

    readBack.commit(sending.size());
    sending.erase(sending.begin(), sending.begin() + 6000);  // the writer sent the first block
    readBack.commit(sending.size());
    EXPECT_TRUE(std::filesystem::exists(path));
    sending.clear();
    readBack.commit(sending.size());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(readBack.unread());
}

// A restart or power cut while the card's rows drain: the read-back goes
// on after the last row groups that left the sending queue, also on a
// full card (the mark is written in place). A mark torn by the power cut
// leaves the one before it (a few rows sent twice, none lost), and a mark
// never applies to another file of its number.
TEST(ReadBack, ARestartGoesOnAfterWhatLeftTheQueue) {
    testsupport::TempDir dir;
    testsupport::SmallCard card(dir.path(), "1m");
    if (!card.mounted) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    const std::string path = dir.file("1.1");
    RowGroupQueue stored;
    for (int i = 0; i < 10000; ++i) stored.push_back({"d", "t", "L", "Read", "Float", std::to_string(i), "GOOD"});
    const struct {
        const char* name;
        std::size_t sent, sentLater;
        bool lastMarkTorn, rewrittenByOlderVersion;
        std::size_t resumesAt;
    } cases[] = {
        {"nothing sent", 0, 0, false, false, 0},
        {"100 sent, then 50", 100, 50, false, false, 150},
        {"the last mark torn", 100, 50, true, false, 100},
        // An older version sent 6000 and rewrote the file without them.
        {"file rewritten", 100, 0, false, true, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card.free();
        std::filesystem::remove(dir.file("1.mark"));
        std::filesystem::remove(path);
        ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, stored));
        {
            SpillReadBack running(dir.path(), "1");
            running.prepare();
            card.fillLeaving(0);
            RowGroupQueue sending;
            std::mutex mutex;
            ASSERT_TRUE(running.readInto(sending, mutex));
            for (std::size_t sent : {c.sent, c.sentLater}) {
                sending.erase(sending.begin(), sending.begin() + static_cast<std::ptrdiff_t>(sent));
                running.commit(sending.size());
            }
        }
        if (c.lastMarkTorn) {  // the third save (slot 0) cut short
            std::fstream mark(dir.file("1.mark"), std::ios::in | std::ios::out | std::ios::binary);
            mark.seekp(30);
            mark << "0123";
        }
        RowGroupQueue expected(stored.begin() + static_cast<std::ptrdiff_t>(c.resumesAt), stored.end());
        if (c.rewrittenByOlderVersion) {
            card.free();
            std::filesystem::remove(path);
            ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, expected));
        }

        SpillReadBack restarted(dir.path(), "1");
        RowGroupQueue sending;
        std::mutex mutex;
        while (restarted.readInto(sending, mutex)) {
        }
        EXPECT_EQ(sending.size(), expected.size());
        EXPECT_TRUE(sending == expected);
    }
}

// A power cut during a spill tears the file's last line. The read-back
// leaves a line without its newline alone (it may still be being written),
// and the next spill cuts it off before appending: the torn row was never
// whole, but no other row is lost with it (appended to, it ran on into the
// next row and both were dropped; read before, it went out cut short).
TEST(ReadBack, ATornLastLineIsNeitherSentNorRunOnInto) {
    testsupport::TempDir dir;
    const std::string torn = ContinueTransmission::EncodeLine(sample(3)) + "\n";
    const struct {
        const char* name;
        std::size_t kept;           // bytes of the third line on the card
        std::size_t firstRowBytes;  // of a field in the first row: a long one fills the file
    } cases[] = {
        {"one byte", 1, 1},
        {"inside a field", 12, 1},
        {"in the last field", torn.size() - 3, 1},
        {"all but the newline", torn.size() - 1, 1},
        {"the file full", torn.size() - 3, ContinueTransmission::kMaxFileBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        RowGroupQueue expected = samples(1, 2);
        expected.front()[2] = std::string(c.firstRowBytes, 'a');
        ASSERT_TRUE(ContinueTransmission::RecordWriteFile(dir.file("1.1"), expected));
        { std::ofstream(dir.file("1.1"), std::ios::app | std::ios::binary) << torn.substr(0, c.kept); }

        SpillReadBack readBack(dir.path(), "1");
        RowGroupQueue sending;
        std::mutex mutex;
        while (readBack.readInto(sending, mutex)) {
        }
        EXPECT_TRUE(sending == expected) << "only the whole rows before the next spill";
        ASSERT_TRUE(ContinueTransmission::RecordWriteFile(
            ContinueTransmission::GetFinalFileName(dir.path(), "1"), samples(4, 4)));
        expected.push_back(sample(4));
        while (readBack.readInto(sending, mutex)) {
        }
        EXPECT_TRUE(sending == expected) << "every whole row exactly once";

        SpillReadBack restarted(dir.path(), "1");  // no mark: from the start
        sending.clear();
        while (restarted.readInto(sending, mutex)) {
        }
        EXPECT_TRUE(sending == expected) << "read only after the spill";
    }
}

// A file handled to its end is removed, and its mark with it: a new file
// of that number (the files begun anew) whose first bytes equal the old
// one's (the clock set back, the same values) is read from its start.
TEST(ReadBack, ANewFileOfARemovedOnesNumberIsReadWhole) {
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "running on");
        testsupport::TempDir dir;
        const std::string path = dir.file("1.1");
        ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, samples(1, 3)));
        SpillReadBack running(dir.path(), "1");
        RowGroupQueue sending;
        std::mutex mutex;
        ASSERT_TRUE(running.readInto(sending, mutex));
        sending.pop_front();
        running.commit(sending.size());  // a mark after the first row
        sending.clear();
        running.commit(sending.size());
        ASSERT_FALSE(std::filesystem::exists(path));

        ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, samples(1, 5)));
        SpillReadBack restart(dir.path(), "1");
        SpillReadBack& readBack = restarted ? restart : running;
        while (readBack.readInto(sending, mutex)) {
        }
        EXPECT_EQ(sending, samples(1, 5));
    }
}

// A card that fills part way through a spill: the file is left as it was
// (no torn line for the next spill to run on from, no row both on the card
// and back in the queue); once there is room the same rows go in whole.
TEST(SpillFiles, CardFillingDuringASpillLeavesTheFileAsItWas) {
    testsupport::TempDir dir;
    testsupport::SmallCard card(dir.path(), "256k");
    if (!card.mounted) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    const std::string path = dir.file("1.1");
    RowGroupQueue written = samples(1, 3);
    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, written));
    const std::string before = testsupport::readFile(path);
    RowGroupQueue more;
    for (int i = 0; i < 400; ++i) more.push_back({"2026-12-17", "10:00:00", std::string(300, 'n'), "Read", "Float",
                                                  std::to_string(i), "GOOD"});
    card.fillLeaving(40000);
    EXPECT_FALSE(ContinueTransmission::RecordWriteFile(path, more));
    EXPECT_EQ(testsupport::readFile(path), before);
    EXPECT_FALSE(ContinueTransmission::RecordWriteFile(dir.file("1.2"), more));
    EXPECT_FALSE(std::filesystem::exists(dir.file("1.2")));

    card.free();
    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(path, more));
    written.insert(written.end(), more.begin(), more.end());
    EXPECT_TRUE(rowsIn(path) == written) << "every row once, whole, in order";
}

TEST(StoreCheck, DfPercentageDecides) {
    struct Case {
        std::string output;
        int percent;
    };
    for (const Case& c : {Case{"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 10 8 2 80% /mnt/SD\n", 80},
                          Case{"/dev/x 10 9 1 81% /mnt/SD\n", 81}, Case{"", 0},
                          Case{"Filesystem 1024-blocks Used Available Capacity Mounted on\n", 0}})
        EXPECT_EQ(ContinueTransmission::UsePercentFromDf(c.output), c.percent) << c.output;

    SdCard card;
    EXPECT_FALSE(ContinueTransmission::CreateLogFile(false));
    card.usePercent(80);
    EXPECT_TRUE(ContinueTransmission::CreateLogFile(true));
    EXPECT_TRUE(std::filesystem::is_directory(card.store()));
    card.usePercent(81);
    EXPECT_FALSE(ContinueTransmission::CreateLogFile(true));
    card.usePercent(10);
    // With /dev/ubi0 present the card is mmcblk0p1, which this device lacks.
    card.root().write("dev/ubi0", "");
    EXPECT_FALSE(ContinueTransmission::CreateLogFile(true));
    card.root().write("dev/mmcblk0p1", "");
    EXPECT_TRUE(ContinueTransmission::CreateLogFile(true));
}

TEST(Mover, WithoutStoreMovesDirectlyAndKeepsTheNewestFive) {
    SdCard card;
    Mover q(card.store());
    q.incoming = samples(1, 3);
    q.round(false);
    EXPECT_EQ(q.sending, samples(1, 3));
    EXPECT_TRUE(q.incoming.empty());

    q.incoming = samples(4, 9);
    q.round(false);  // room for two
    EXPECT_EQ(q.sending, samples(1, 5));
    EXPECT_EQ(q.incoming, samples(6, 9));

    q.incoming = samples(1, 8);
    q.round(false);  // both full, no store
    EXPECT_EQ(q.incoming, samples(4, 8));
    EXPECT_FALSE(std::filesystem::exists(card.store()));
}

TEST(Mover, SpillsWhileSendingIsFullAndFeedsBackOldestFirst) {
    SdCard card;
    Mover q(card.store());
    q.sending = samples(1, 5);
    q.incoming = samples(6, 10);
    q.round(true);  // Mode_C: incoming to the card
    EXPECT_TRUE(q.incoming.empty());
    const std::string file = card.store() + "/1.1";
    ASSERT_TRUE(std::filesystem::exists(file));

    // The writer sent everything; newer samples arrive: the card's rows go first.
    q.sending.clear();
    q.incoming = {sample(11)};
    q.round(true);  // Mode_A: read back
    EXPECT_EQ(q.sending, samples(6, 10));
    EXPECT_EQ(q.incoming, RowGroupQueue{sample(11)});
    EXPECT_TRUE(std::filesystem::exists(file)) << "kept until the server has its rows";

    // A file of the other key "11" is never read for key "1".
    card.root().write("mnt/SD/mssql/11.1", ContinueTransmission::EncodeLine(sample(99)) + "\n");
    q.sending.clear();
    q.round(true);
    EXPECT_EQ(q.sending, RowGroupQueue{sample(11)});
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Mover, WhileAFileWaitsIncomingGoesBehindItOnTheCard) {
    SdCard card;
    Mover q(card.store());
    ASSERT_TRUE(std::filesystem::create_directories(card.store()));
    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(card.store() + "/1.1", samples(1, 2)));
    q.incoming = samples(3, 7);
    q.round(true);  // Mode_B
    EXPECT_EQ(q.sending, samples(1, 7));
    EXPECT_TRUE(q.incoming.empty());
    EXPECT_EQ(rowsIn(card.store() + "/1.1"), samples(1, 7));
}

// A card over 80 % used takes no new rows, but what it holds is still fed
// back (it used to wait until the card was below 80 % again, which only
// feeding it back could bring about); newer rows wait in RAM behind it.
TEST(Mover, AFullCardStillFeedsBackWhatItHolds) {
    SdCard card;
    Mover q(card.store());
    ASSERT_TRUE(std::filesystem::create_directories(card.store()));
    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(card.store() + "/1.1", samples(1, 2)));
    card.usePercent(95);
    q.round(true);  // Mode_A
    EXPECT_EQ(q.sending, samples(1, 2));

    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(card.store() + "/1.2", samples(3, 4)));
    q.sending.clear();
    q.incoming = samples(5, 9);
    q.round(true);  // Mode_B
    EXPECT_EQ(q.sending, samples(3, 4));
    EXPECT_EQ(q.incoming, samples(5, 9)) << "not spilled to a full card";
    EXPECT_EQ(ContinueTransmission::GetFirstFileName(card.store(), "1"), card.store() + "/1.2");
    q.sending.clear();
    q.round(true);  // Mode_B: nothing left on the card
    EXPECT_EQ(q.sending, samples(5, 9));
    EXPECT_EQ(ContinueTransmission::GetFirstFileName(card.store(), "1"), "");

    // Both queues full and no room on the card: newer rows wait in RAM
    // rather than all but the newest five being dropped; once the card has
    // room they go there.
    q.incoming = samples(6, 20);
    q.round(true);  // Mode_C
    EXPECT_EQ(q.incoming, samples(6, 20));
    card.usePercent(50);
    q.round(true);
    EXPECT_TRUE(q.incoming.empty());
    EXPECT_EQ(rowsIn(ContinueTransmission::GetFirstFileName(card.store(), "1")), samples(6, 20));
}

// A full card holding a spill file longer than one block of 6000 lines:
// every stored row is fed back, oldest first, and the newer rows follow.
// (What was left of the file was rewritten through a temporary copy, which
// a full card cannot take: nothing was read back, no new row was moved
// either, and beyond 5000 waiting samples the oldest were dropped.)
TEST(Mover, AFullCardFeedsBackALongFileAndNewRowsFollow) {
    SdCard sd;
    std::filesystem::create_directories(sd.root().file("mnt/SD"));
    testsupport::SmallCard card(sd.root().file("mnt/SD"), "1m");
    if (!card.mounted) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    ASSERT_TRUE(std::filesystem::create_directories(sd.store()));
    RowGroupQueue stored;
    for (int i = 0; i < 10000; ++i)
        stored.push_back({"2026-12-17", "10:00:00", "L", "Read", "Float", std::to_string(i), "GOOD"});
    ASSERT_TRUE(ContinueTransmission::RecordWriteFile(sd.store() + "/1.1", stored));
    card.fillLeaving(0);
    sd.usePercent(100);

    Mover q(sd.store());
    Writer writer(q);
    const RowGroupQueue newer = samples(1, 3);
    q.incoming = newer;
    RowGroupQueue expected = stored;
    expected.insert(expected.end(), newer.begin(), newer.end());
    for (int round = 0; round < 6 && writer.written().size() < expected.size(); ++round) q.round(true);
    EXPECT_TRUE(writer.written() == expected) << writer.written().size() << " of " << expected.size()
                                              << " row groups written";
    EXPECT_EQ(ContinueTransmission::GetFirstFileName(sd.store(), "1"), "");
}
