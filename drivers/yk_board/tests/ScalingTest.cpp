// The board's register groups: analogue inputs (input registers 0-7)
// divided by their channel's AI factor, analogue outputs (holding registers
// 32-39) divided by 1000 when polled and multiplied by 1000 when written;
// every other register as in the Modbus driver.
#include "BoardLine.h"
#include "ModbusTestSupport.h"

#include <modbus/modbus.h>

#include <optional>
#include <string>
#include <vector>

using Poco::Dynamic::Var;

namespace {

// Runs register groups directly against the simulated board, without a task, so the tests decide
// when a poll happens. The fixture owns the items while groups get raw pointers; groups are locals
// of the tests and are gone before items_ is destroyed.
class BoardGroups : public BoardLine {
protected:
    YKItem* item(const std::string& name, int address, _VAR_TYPE type)
    {
        items_.push_back(std::make_unique<YKItem>(address, type, false));
        mbtest::addVariable(name, type);
        // Binding goes by name, so the variable is added first.
        driverframe::bindItem(items_.back().get(), name.c_str());
        return items_.back().get();
    }

    template <class Group>
    std::unique_ptr<Group> group(const std::vector<YKItem*>& items)
    {
        auto g = std::make_unique<Group>(connection_, 1, 2000);
        for (YKItem* i : items)
            g->addItem(i);
        g->setCommand();
        return g;
    }

    void SetUp() override
    {
        // The base set-up clears the type tables, which are global and would otherwise keep the
        // types of an earlier test.
        BoardLine::SetUp();
        Poco::FastMutex::ScopedLock lock(connection_->mutex());
        // There is no task here to open the line, so the fixture does it, holding the connection's
        // mutex as send() does.
        ASSERT_TRUE(connection_->connect());
    }

    std::vector<std::unique_ptr<YKItem>> items_;
};

float polledFloat(const std::string& name)
{
    const mbtest::Reading r = mbtest::reading(name);
    EXPECT_EQ(r.quality, QUALITY_GOOD) << name;
    EXPECT_EQ(r.value.type(), typeid(float)) << name;
    return r.value.convert<float>();
}

}  // namespace

TEST_F(BoardGroups, InputRegistersScaleAnalogueChannelsByTheirType)
{
    // 0xF830 is -2000 as a signed word, so ai0 reads -2.0. The 32-bit item takes its low word
    // first: 0x5678 in register 6 and 0x1234 in register 7 form 0x12345678.
    simulator_.set(1, Table::InputRegisters, 0, {0xF830, 0, 0, 12345, 0, 777, 0x5678, 0x1234, 0, 12345});
    AI_Type[0] = 6;
    AI_Type[3] = 8;
    AI_Type[6] = 8;  // a 32-bit item is never scaled
    auto inputs = group<YKInput_Registers>({item("ai0", 0, 4), item("ai3", 3, 5), item("ai5", 5, 5),
                                            item("wide6", 6, 6), item("plain9", 9, 5)});
    inputs->poll();
    EXPECT_EQ(polledFloat("ai0"), -2000.0f / 1000.0f);
    EXPECT_EQ(polledFloat("ai3"), 12345.0f / 1000.0f);
    // Type 0 has no factor: the plain register.
    EXPECT_EQ(mbtest::reading("ai5").value.convert<int>(), 777);
    EXPECT_EQ(mbtest::reading("wide6").value.convert<Poco::Int64>(), 0x12345678);
    EXPECT_EQ(mbtest::reading("plain9").value.convert<int>(), 12345);

    AI_Type[3] = 10;  // a later set-up: the next poll scales with it
    // The register still holds 12345 and only the type differs. readingKey() includes the type, so
    // this poll has a new key and yields 1.2345.
    inputs->poll();
    EXPECT_EQ(polledFloat("ai3"), 12345.0f / 10000.0f);

    Var single;  // an item's own read is unscaled
    // Index 1 is ai3, because the elements of a braced list are evaluated from left to right.
    ASSERT_TRUE(items_[1]->read(single));
    EXPECT_EQ(single.convert<int>(), 12345);
}

TEST_F(BoardGroups, HoldingRegistersScaleAnalogueOutputs)
{
    // Nine registers from 32 on, so the last 1500 lands in register 40, just past the analogue
    // outputs, and must stay unscaled.
    simulator_.set(1, Table::HoldingRegisters, 32, {65535, 1500, 0, 0, 0, 0, 0, 0, 1500});
    group<YKHolding_Registers>({item("ao0", 32, 5), item("ao1", 33, 4), item("plain40", 40, 4)})->poll();
    EXPECT_EQ(polledFloat("ao0"), 65535.0f / 1000.0f);
    EXPECT_EQ(polledFloat("ao1"), 1.5f);
    EXPECT_EQ(mbtest::reading("plain40").value.convert<int>(), 1500);
}

TEST_F(BoardGroups, AnalogueOutputWritesSendTheValueTimesAThousandWithFunction6)
{
    struct Case {
        int address;
        _VAR_TYPE type;
        Var value;
        std::optional<int> sent;  // none: refused, nothing sent
    };
    // -1 gives -1000, which is 64536 as a 16-bit word. 0.0009 gives 0.9, which is cut to 0. 3.0e6
    // gives 3.0e9, above the limit of 2^31.
    const std::vector<Case> cases{
        {32, 5, 2.5, 2500},
        {32, 5, std::string("3.25"), 3250},
        {33, 4, -1, 0x10000 - 1000},
        {34, 5, 0.0009, 0},
        {39, 4, 2.5f, 2500},
        {40, 5, std::string("3.25"), 3},  // not an analogue output
        {35, 4, 3.0e6, std::nullopt},     // product beyond 32 bits
        {36, 4, std::string("abc"), std::nullopt},
        {37, 5, Var(), std::nullopt},
    };
    std::vector<YKItem*> writable;
    for (size_t i = 0; i < cases.size(); ++i)
        writable.push_back(item("w" + std::to_string(i), cases[i].address, cases[i].type));
    auto holding = group<YKHolding_Registers>(writable);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // No case expects the marker 0xAAAA as a sent value, so finding it afterwards proves that
        // a refused write left the register alone.
        simulator_.set(1, Table::HoldingRegisters, c.address, {0xAAAA});
        // Cleared for each case, so the counts below belong to this one write.
        simulator_.resetCounts();
        EXPECT_EQ(getVariablePoint(("w" + std::to_string(i)).c_str())->writeItem(c.value), c.sent.has_value())
            << "case " << i;
        EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, c.address, 1), std::vector<int>{c.sent.value_or(0xAAAA)})
            << "case " << i;
        EXPECT_EQ(requests(MODBUS_FC_WRITE_SINGLE_REGISTER), c.sent ? 1 : 0) << "case " << i;
        EXPECT_EQ(requests(MODBUS_FC_WRITE_MULTIPLE_REGISTERS), 0) << "case " << i;
    }
}
