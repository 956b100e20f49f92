// The board set-up a board task sends in init(): the start coil, the
// channel types and power-on values, their blocks and limits.
#include "BoardLine.h"
#include "ModbusTestSupport.h"
#include "ykboard/YKBoardTask.h"

#include <modbus/modbus.h>

#include <string>
#include <vector>

using V = std::vector<int>;

namespace {

class BoardSetUp : public BoardLine {
protected:
    YKItem item_{12, 5, false};  // outlives the task's groups
    YKBoardTask task_{1, connection_, 20};
};

}  // namespace

TEST_F(BoardSetUp, SendsEveryKindOfChannelSetting)
{
    simulator_.set(1, Table::Coils, 160, {0, 1, 0});
    simulator_.set(1, Table::Coils, 192, {0, 1});
    for (AI_channel ai : {AI_channel{0, 5}, AI_channel{1, 6}, AI_channel{2, 8}})
        task_.addAIs(ai);
    for (AO_channel ao : {AO_channel{0, 3, 2.5f}, AO_channel{1, 4, 70.0f}, AO_channel{2, 1, -1.5f}})
        task_.addAOs(ao);
    for (DO_channel digital : {DO_channel{0, 1}, DO_channel{1, 256}, DO_channel{2, 255}})
        task_.addDOs(digital);
    task_.addCounters({0, 1});
    task_.addCounters({1, 0});

    task_.init();

    EXPECT_EQ(simulator_.get(1, Table::Coils, 268, 1), V{1});
    EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, 256, 3), (V{5, 6, 8}));
    EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, 416, 3), (V{3, 4, 1}));
    // 70000 keeps its low 16 bits; -1500 is sent in two's complement.
    EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, 192, 3), (V{2500, 4464, 0x10000 - 1500}));
    // A power-on value of 256 has no low bits set: OFF.
    EXPECT_EQ(simulator_.get(1, Table::Coils, 160, 3), (V{1, 0, 1}));
    EXPECT_EQ(simulator_.get(1, Table::Coils, 192, 2), (V{1, 0}));
    EXPECT_EQ(requests(MODBUS_FC_WRITE_SINGLE_COIL), 1);
    EXPECT_EQ(requests(MODBUS_FC_WRITE_MULTIPLE_REGISTERS), 3);
    EXPECT_EQ(requests(MODBUS_FC_WRITE_MULTIPLE_COILS), 2);
    EXPECT_EQ((V{AI_Type[0], AI_Type[1], AI_Type[2]}), (V{5, 6, 8}));
    EXPECT_EQ((V{AO_Type[0], AO_Type[1], AO_Type[2]}), (V{3, 4, 1}));
}

TEST_F(BoardSetUp, WithoutChannelsSendsOnlyTheStartCoil)
{
    task_.init();
    EXPECT_EQ(simulator_.get(1, Table::Coils, 268, 1), V{1});
    EXPECT_EQ(requests(MODBUS_FC_WRITE_SINGLE_COIL), 1);
    EXPECT_EQ(requests(MODBUS_FC_WRITE_MULTIPLE_REGISTERS), 0);
    EXPECT_EQ(requests(MODBUS_FC_WRITE_MULTIPLE_COILS), 0);
}

// Blocks start at channel 0: unnamed channels send the table's current
// entry (types) or 0 (values); a repeated channel keeps its later setting;
// settings outside their table or block are skipped and reported.
TEST_F(BoardSetUp, BlocksTakeTableEntriesAndSkipSettingsOutOfRange)
{
    AI_Type[0] = 26;  // left by an earlier set-up
    AO_Type[1] = 7;
    simulator_.set(1, Table::HoldingRegisters, 192, {999, 999});
    simulator_.set(1, Table::Coils, 160, {1});
    std::vector<std::string> messages;
    task_.setMessageFunction([&](const char* text) { messages.emplace_back(text); });

    task_.addAIs({1, 9});
    task_.addAIs({1, 13});
    task_.addAIs({9, 6});                 // no such channel
    task_.addAOs({0, 2, 3.0e6f});         // power-on product beyond 32 bits
    task_.addAOs({5, 4, 1.0f});           // not below the two outputs
    task_.addDOs({5, 1});                 // not below the one output
    task_.init();

    EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, 256, 3), (V{26, 13, 0}));
    EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, 416, 2), (V{2, 7}));
    EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, 192, 2), (V{0, 0}));
    EXPECT_EQ(simulator_.get(1, Table::Coils, 160, 1), V{0});
    EXPECT_EQ(AO_Type[5].load(), 0);
    EXPECT_EQ(messages.size(), 4u);
}

// Unanswered set-up requests are neither retried nor waited for beyond the
// response timeout; polling starts afterwards.
TEST_F(BoardSetUp, UnansweredSetUpStillStartsPolling)
{
    simulator_.set(1, Table::InputRegisters, 12, {321});
    mbtest::addVariable("in", 5);
    driverframe::bindItem(&item_, "in");
    auto group = std::make_unique<YKInput_Registers>(connection_, 1, 300);
    group->addItem(&item_);
    group->setCommand();
    task_.addGroup(group.release());
    task_.addAIs({0, 5});

    simulator_.mute(1, true);
    task_.init();
    EXPECT_EQ(requests(MODBUS_FC_WRITE_SINGLE_COIL), 1);
    EXPECT_EQ(requests(MODBUS_FC_WRITE_MULTIPLE_REGISTERS), 1);
    simulator_.mute(1, false);
    task_.run();
    EXPECT_TRUE(testsupport::waitFor([] { return mbtest::quality("in") == QUALITY_GOOD; }));
    EXPECT_EQ(mbtest::reading("in").value.convert<int>(), 321);
    task_.stop();
}

// AI_Type belongs to the plug-in: the task set up last decides how every
// task scales that channel.
TEST_F(BoardSetUp, TheLastSetUpOfAChannelScalesItForEveryTask)
{
    simulator_.set(1, Table::InputRegisters, 0, {5000});
    mbtest::addVariable("ai0", 5);
    YKItem reading(0, 5, false);
    driverframe::bindItem(&reading, "ai0");
    YKInput_Registers inputs(connection_, 1, 2000);
    inputs.addItem(&reading);
    inputs.setCommand();
    YKBoardTask other(2, connection_, 20);
    task_.addAIs({0, 8});
    other.addAIs({0, 10});

    task_.init();
    other.init();
    EXPECT_EQ(AI_Type[0].load(), 10);
    inputs.poll();
    EXPECT_EQ(mbtest::reading("ai0").value.convert<float>(), 5000.0f / 10000.0f);
}
