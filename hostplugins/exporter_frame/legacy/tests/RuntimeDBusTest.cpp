// The value reader against the runtime's D-Bus variable service, run in the
// test process on a private session bus over variables registered here.
#include "legacy/RuntimeDBus.h"

#include "Shape.h"

#include "ZQ_API_CPP.h"
#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using legacy::RuntimeDBus;

namespace {

// Runs the variable service on a thread of the test process. The bus is declared before the
// thread, so it exists before a service can start, and TearDown has joined the thread by the time
// the bus is destroyed.
class LegacyRuntimeDBus : public ::testing::Test {
protected:
    // Called by the tests themselves and not from a SetUp, because one test needs a bus without a
    // service.
    void startService()
    {
        // The variables are registered before the thread starts, so the service has both from its
        // first answer on. "Unknown" from `names` is deliberately not among them.
        removeAllVariable();
        addVariable(CreateVariable(1, 11, 2, "2.5"), "Level");
        addVariable(CreateVariable(1, 12, 0, "it's full"), "Label");
        service = std::thread(runVariableService);
        // The thread needs time to get onto the bus. Asking for the names until that succeeds
        // keeps the first read from running too early.
        ASSERT_TRUE(testsupport::waitFor([] {
            std::vector<std::string> names;
            return ZQ_API_Get_Names(names) == 0;
        }, std::chrono::seconds(30)));
    }
    // A test that never started the service has no joinable thread. Otherwise the quit request has
    // to come before the join, which would wait forever without it, and the variables go only
    // after the thread has ended.
    void TearDown() override
    {
        if (service.joinable()) {
            quitVariableService();
            service.join();
        }
        removeAllVariable();
    }

    testsupport::SessionBus bus;
    std::thread service;
    const std::vector<std::string> names{"Level", "Unknown", "Label"};
};

// A variable takes five fields: date, time, name, value and status. Three variables and the older
// row make 3 * 5 + 1 = 16, checked with ASSERT because the lines below index into the vector.
TEST_F(LegacyRuntimeDBus, MySqlRowsGoInFrontWithTheStatusLabel)
{
    startService();
    RuntimeDBus reader;
    std::vector<std::string> rows{"older"};
    reader.GetRuntimeData(names, rows);
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows.back(), "older");
    EXPECT_TRUE(hasShape(rows[0], "dddd-dd-dd")) << rows[0];
    EXPECT_TRUE(hasShape(rows[1], "dd:dd:dd")) << rows[1];
    const std::vector<std::string> fields(rows.begin(), rows.end() - 1);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fields[i * 5], rows[0]) << "one date for the sample";
        EXPECT_EQ(fields[i * 5 + 1], rows[1]) << "one time for the sample";
        EXPECT_EQ(fields[i * 5 + 2], names[i]);
    }
    // Value and status sit at offsets 3 and 4 of a group of five, so the second variable has them
    // at 8 and 9 and the third at 13 and 14.
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 3, fields.begin() + 5),
              (std::vector<std::string>{"2.5", "GOOD"}));
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 8, fields.begin() + 10),
              (std::vector<std::string>{"0", "UNCERTAIN"}));  // what the runtime answers for an unknown name
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 13, fields.begin() + 15),
              (std::vector<std::string>{"it's full", "GOOD"}));
}

// Seven fields per variable here, with attribute and data type between name and value. The time is
// passed in, so the whole result can be compared exactly, including the padding of month 3 to
// "03".
TEST_F(LegacyRuntimeDBus, MsSqlRowsAreAppendedWithAllLabelsAndTheCallersTime)
{
    startService();
    RuntimeDBus reader;
    std::vector<std::string> rows{"older"};
    reader.GetRuntimeData({{"Year", 2026}, {"Month", 3}, {"Day", 4}, {"Hour", 5}, {"Minute", 6}, {"Second", 7}},
                          names, rows);
    const std::vector<std::string> expected{
        "older",
        "2026-03-04", "05:06:07", "Level", "Read & Write", "Double", "2.5", "GOOD",
        "2026-03-04", "05:06:07", "Unknown", "Read", "", "0", "UNCERTAIN",
        "2026-03-04", "05:06:07", "Label", "Read", "String", "it's full", "GOOD",
    };
    EXPECT_EQ(rows, expected);
}

// Covers both overloads: neither may add a partial group or clear what the caller already holds
// when the read fails.
TEST_F(LegacyRuntimeDBus, AFailedReadLeavesTheRowsUntouched)
{
    RuntimeDBus reader;  // no variable service on the bus
    std::vector<std::string> rows{"kept"};
    reader.GetRuntimeData(names, rows);
    reader.GetRuntimeData({{"Year", 2026}}, names, rows);
    EXPECT_EQ(rows, std::vector<std::string>{"kept"});
}

// The label functions are static and need no bus, so this is a plain TEST outside the fixture.
TEST(LegacyRuntimeDBusLabels, UnknownCodesGiveEmptyLabels)
{
    EXPECT_EQ(RuntimeDBus::TransformStatus(7), "");
    EXPECT_EQ(RuntimeDBus::TransformStatus(2), "BAD");
    EXPECT_EQ(RuntimeDBus::TransformDataType(0), "");
    EXPECT_EQ(RuntimeDBus::TransformDataType(5), "Unsigned Short");
    EXPECT_EQ(RuntimeDBus::TransformAttribute(3), "");
}

}  // namespace
