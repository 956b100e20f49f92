// The new-generation start-up over a device root in a temp folder, where
// mnt/SD stands for the SD card.
#include "exporter_frame/NewGenerationStartup.h"

#include "common/HybridQueue.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace exporter_frame;

namespace {

// One call of the client starter as run() recorded it, so a test can check order and arguments
// once the start-up has returned.
struct Started {
    size_t index;
    bool storeReady;
    int reporterNumber;
};

// GATEWAY_ROOT pointing at a temp folder, with or without an SD card folder.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("GATEWAY_ROOT", root.path().c_str(), 1); }
    // The variable belongs to the whole process; left set, it would point later tests at this
    // test's folder.
    void TearDown() override { ::unsetenv("GATEWAY_ROOT"); }

    // Where the storeDirectory "/mnt/SD/postgresql" lands once GATEWAY_ROOT is put in front of it.
    std::string store() const { return root.file("mnt/SD/postgresql"); }

    std::shared_ptr<DbConnDiag> run(const std::vector<StartupConnection>& connections)
    {
        StartupValues values;
        values.logPrefix = "[Gandry]";
        values.storeDirectory = "/mnt/SD/postgresql";
        values.diagnosticsKind = "postgresql";
        values.pauseAfterClient = std::chrono::milliseconds(0);
        auto startClient = [&](size_t index, bool ready, const DbConnDiag::Reporter& r) {
            started.push_back({index, ready, r.connectionNumber()});
            // Leaves a kConnect entry under the connection's number, which a test can read back
            // through last().
            r.Report(DbConnDiag::kConnect, DbConnDiag::kOk, "started");
        };
        return runNewGenerationStartup(values, connections, startClient);
    }

    testsupport::TempDir root;
    std::vector<Started> started;
};

StartupConnection connection(int number, const std::string& port, bool enable, bool saveData)
{
    StartupConnection c;
    c.number = number;
    c.host = "db" + std::to_string(number);
    c.portText = port;
    c.database = "plant";
    c.enable = enable;
    c.saveData = saveData;
    // The key depends on the number alone, so changing the port or the flags keeps the same store
    // folder.
    c.storageKey = QueuePathResolver::makeKey({"Number=" + std::to_string(number)});
    return c;
}

}  // namespace

TEST_F(StartupTest, NoConnectionsStartsNothing)
{
    fs::create_directories(root.file("mnt/SD"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Gandry] No connections loaded; nothing to start\n");
    EXPECT_TRUE(started.empty());
    // The card is present here, so the missing folder shows that an empty list ends the start-up
    // before any store is made.
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(StartupTest, StartsEnabledConnectionsInOrderAndCleansOrphanStores)
{
    fs::create_directories(root.file("mnt/SD"));
    const auto saving = connection(3, "5432", true, true);
    const auto notSaving = connection(1, "x5432", true, false);
    const auto disabled = connection(2, "5433", false, true);
    for (const auto& c : {saving, notSaving, disabled})
        fs::create_directories(store() + "/" + c.storageKey);
    // A plain file beside the store folders, which the clean-up has to leave alone.
    root.write("mnt/SD/postgresql/notes.txt", "not a store");

    // The list order 3, 2, 1 differs from ascending numbers, so the checks below prove that
    // clients start in list order.
    auto diagnostics = run({saving, disabled, notSaving});
    ASSERT_NE(diagnostics, nullptr);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].index, 0u);
    EXPECT_EQ(started[0].reporterNumber, 3);
    // The index is the position in the list passed in, with disabled connections counted: 2 here,
    // not 1.
    EXPECT_EQ(started[1].index, 2u);
    EXPECT_EQ(started[1].reporterNumber, 1);
    // Readiness holds for the whole start-up: connection 1 saves nothing, yet gets true because
    // connection 3 saves data.
    EXPECT_TRUE(started[0].storeReady && started[1].storeReady);

    // Only the stores of enabled connections that save data are kept.
    EXPECT_TRUE(fs::exists(store() + "/" + saving.storageKey));
    EXPECT_FALSE(fs::exists(store() + "/" + notSaving.storageKey));
    EXPECT_FALSE(fs::exists(store() + "/" + disabled.storageKey));
    EXPECT_TRUE(fs::exists(store() + "/notes.txt"));

    EXPECT_EQ(diagnostics->kind(), "postgresql");
    EXPECT_TRUE(diagnostics->sdAvailable());
    const auto& ids = diagnostics->connections();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].id, 3);
    EXPECT_EQ(ids[0].host, "db3");
    EXPECT_EQ(ids[0].port, 5432);
    EXPECT_EQ(ids[0].database, "plant");
    // The text "x5432" gives port 0, and the connection is started and listed all the same.
    EXPECT_EQ(ids[1].port, 0);  // a port text that is not a number
    DbConnDiag::Entry entry;
    EXPECT_TRUE(diagnostics->last(1, DbConnDiag::kConnect, entry));
}

TEST_F(StartupTest, StoreIsReadyOnlyWithACardAndAConnectionThatSavesData)
{
    struct Case {
        bool card;
        bool saveData;
    };
    // Each case lacks exactly one of the two conditions, so neither is enough alone.
    for (const Case& c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "card " << c.card << " save " << c.saveData);
        // Clears the card folder of the case before; otherwise the second case would still find a
        // card.
        fs::remove_all(root.file("mnt"));
        if (c.card)
            fs::create_directories(root.file("mnt/SD"));
        started.clear();
        auto diagnostics = run({connection(1, "5432", true, c.saveData)});
        ASSERT_EQ(started.size(), 1u);
        EXPECT_FALSE(started[0].storeReady);
        EXPECT_FALSE(fs::exists(store()));
        // Follows the card alone: true in the first case although no store is ready.
        EXPECT_EQ(diagnostics->sdAvailable(), c.card);
        EXPECT_FALSE(diagnostics->sdMessage().empty());
    }
}

TEST_F(StartupTest, AllDisabledStillCreatesDiagnostics)
{
    fs::create_directories(root.file("mnt/SD"));
    auto diagnostics = run({connection(1, "5432", false, true)});
    // Unlike an empty list, which returns null, a list with only disabled connections yields
    // diagnostics that hold no connections.
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_TRUE(diagnostics->connections().empty());
    EXPECT_TRUE(started.empty());
}

TEST(ParsePortText, ReadsTheLeadingDecimalNumber)
{
    // Reading stops at the first non-digit, so "80x" gives 80, while "x80" has no leading number
    // and gives 0. A value too large for int also gives 0, and -1 passes through without a port
    // range check.
    const std::pair<const char*, int> cases[] = {{"5432", 5432}, {" 8086", 8086}, {"+1", 1}, {"-1", -1},
                                                 {"80x", 80},    {"", 0},         {"x80", 0}, {"99999999999", 0}};
    for (const auto& [text, port] : cases)
        EXPECT_EQ(parsePortText(text), port) << text;
}
