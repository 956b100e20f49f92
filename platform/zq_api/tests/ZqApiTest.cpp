// The variable-access library against the runtime's D-Bus variable service
// on a private session bus; the service runs in this process on a thread of
// its own, over variables registered here.
#include "ZQ_API_CPP.h"

#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"
#include "testsupport/Support.h"
#include "testsupport/VariableServiceHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using Poco::Dynamic::Var;

namespace {

// Accepts or refuses every write, as a device would.
class Item : public IOEvent {
public:
    explicit Item(bool accept) : accept_(accept) {}
    bool read(Var&) override { return false; }
    // The same verdict for every value, so a refused write never depends on the text written.
    bool write(const Var&) override { return accept_; }

private:
    bool accept_;
};

// Registered by address for "Device", so it needs static lifetime: the service may call it for as
// long as that variable exists.
Item refusingDevice(false);

void add(const char* name, unsigned short type, unsigned short access, const char* text)
{
    addVariable(CreateVariable(1, type, access, text), name);
}

// The read test expects "7" and "tank", while the write test leaves "43" and "pump"; on one
// registration the read test has to run first.
void registerTestVariables()
{
    removeAllVariable();
    add("Level", 11, 2, "2.5");
    add("Count", 6, 2, "7");
    add("Label", 12, 2, "tank");
    add("Locked", 6, 0, "1");
    add("WriteOnly", 5, 1, "0");
    // Built without add(), because the device is attached through the pointer before the variable
    // is registered. Access 2 permits writing, so a refusal here comes from the device alone.
    AbstractVariable* device = CreateVariable(0, 6, 2, "0");
    device->adpaterIOEvent(&refusingDevice);
    addVariable(device, "Device");
}

// Set up during static initialization, before any test runs. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new testsupport::VariableServiceEnvironment(registerTestVariables));

std::vector<std::string> valuesOf(const std::vector<ZQ_IPC_VARIABLE>& records)
{
    std::vector<std::string> values;
    for (const ZQ_IPC_VARIABLE& r : records)
        values.push_back(r.value);
    return values;
}

}  // namespace

TEST(ZqApi, ListsEveryVariableAndAppends)
{
    std::vector<std::string> names{"kept"};
    ASSERT_EQ(ZQ_API_Get_Names(names), 0);
    // Sorting starts after "kept": that entry must stay first to show that the call appends, and
    // the order of the listed names is not relied on.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "Count", "Device", "Label", "Level", "Locked", "WriteOnly"}));
}

TEST(ZqApi, ReadsOneRecordPerNameInOrder)
{
    std::vector<ZQ_IPC_VARIABLE> records;
    std::vector<uint8_t> bytes;
    // Repeated, unknown and wire-invalid names keep their places.
    const std::vector<std::string> names{"Count", "Nope", "Level", "Bad\xff", "Count", "Label", std::string("C\0unt", 5)};
    // Five of the seven names travel in one call. "Bad\xff" (invalid UTF-8) and the name with a
    // NUL are answered locally, while "Nope" is sent and comes back as unknown. The explicit
    // length 5 keeps the text after the NUL.
    ASSERT_EQ(ZQ_API_ReadArray(names, records, bytes), 0);
    ASSERT_EQ(records.size(), names.size());
    EXPECT_EQ(valuesOf(records), (std::vector<std::string>{"7", "0", "2.5", "0", "7", "tank", "0"}));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(records[0].attribute, 2);
    EXPECT_EQ(records[0].dataType, 6);
    EXPECT_EQ(records[0].status, 1);
    EXPECT_EQ(records[1].dataType, 0);
    EXPECT_EQ(records[2].dataType, 11);
    EXPECT_EQ(records[5].dataType, 12);
}

TEST(ZqApi, WritesAndReportsEveryRefusal)
{
    std::vector<uint8_t> bytes;
    ASSERT_EQ(ZQ_API_WriteArray({"Count", "Label"}, {"42", "pump"}, bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 1}));

    // Each refusal fails the call while the accepted values stay written.
    bytes.clear();
    // In order: read only, accepted, not a number, unknown, refused by the device, not sendable,
    // accepted. Six pairs are sent, so the sixth result, for "WriteOnly", has to land at position
    // 6, not 5.
    EXPECT_EQ(ZQ_API_WriteArray({"Locked", "Count", "Level", "Nope", "Device", "Bad\xff", "WriteOnly"},
                                {"5", "43", "abc", "1", "9", "1", "8"}, bytes),
              1);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 1}));

    // Lists of different lengths write nothing.
    bytes.clear();
    EXPECT_EQ(ZQ_API_WriteArray({"Count", "Label"}, {"44"}, bytes), 1);

    std::vector<ZQ_IPC_VARIABLE> records;
    bytes.clear();
    // "43" rather than "44" shows that the call with unequal lists stopped before writing, and
    // "2.5" that the refused "abc" left the old value.
    ASSERT_EQ(ZQ_API_ReadArray({"Count", "Label", "Locked", "Level"}, records, bytes), 0);
    EXPECT_EQ(valuesOf(records), (std::vector<std::string>{"43", "pump", "1", "2.5"}));
}

TEST(ZqApi, ReadsWhileOtherThreadsOpenAndClose)
{
    std::atomic<bool> running{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (running) {
                // The open count keeps falling to zero, which drops the shared connection under
                // the readers; their calls survive because each holds its own reference.
                ZQ_API_Init();
                ZQ_API_Close();
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                std::vector<ZQ_IPC_VARIABLE> records;
                std::vector<uint8_t> bytes;
                if (ZQ_API_ReadArray({"Count", "Level"}, records, bytes) != 0 || records.size() != 2)
                    ++failures;
            }
        });
    }
    // Readers sit at index 3 and up and end by themselves. They are joined first, since the first
    // three threads loop until running is cleared and joining those earlier would hang.
    for (size_t t = 3; t < threads.size(); ++t)
        threads[t].join();
    running = false;
    for (size_t t = 0; t < 3; ++t)
        threads[t].join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ZQ_API_Close(), 0);  // a close without an open does nothing
}

TEST(ZqApi, FailsWhenTheRuntimeIsNotOnTheBus)
{
    ASSERT_EQ(ZQ_API_Init(), 0);
    // A second bus without the service: the library reconnects to it and
    // finds nobody answering.
    testsupport::SessionBus other;
    // Matches the Init above and brings the count to zero, so the cached connection goes. If it
    // stayed open, the next calls would still reach the first bus and succeed.
    ZQ_API_Close();
    std::vector<std::string> names;
    std::vector<ZQ_IPC_VARIABLE> records;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ZQ_API_Get_Names(names), 1);
    EXPECT_EQ(ZQ_API_ReadArray({"Count"}, records, bytes), 1);
    EXPECT_EQ(ZQ_API_WriteArray({"Count"}, {"1"}, bytes), 1);
    // A failed call returns before appending, so the caller's lists stay as they were.
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(records.empty());
}
