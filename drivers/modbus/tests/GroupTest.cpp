// Register groups against a pymodbus TCP slave: spans, one request per poll,
// decoding and word order, writes with their function codes and retries,
// and what a failed poll hands the variables.
#include "GroupTestFixture.h"

#include <modbus/modbus.h>

#include <cmath>

using Poco::Dynamic::Var;

namespace {

// One row of the decoding table. Without swap the first register is the lowest word, with swap it
// is the highest: {0x5678, 0x1234} unswapped and {0x1234, 0x5678} swapped both give 0x12345678,
// which is 305419896. An empty `expected` tells the test to compare `expectedReal` instead.
struct ReadCase {
    _VAR_TYPE type;
    bool swap;
    std::vector<int> registers;  // first register first
    std::string expected;        // integers as decimal text
    double expectedReal;         // types 10 and 11
};

}  // namespace

using ModbusGroup = GroupFixture;

// The span starts at the lowest address and ends at the largest address plus length, whatever the
// order of adding. Items at 10 (one register) and 12 (type 11, four registers) end at 16, so the
// count is 16 - 10 = 6. In the last row the item at 10 ends at 14 and the one at 11 already at 12,
// so the end cannot be taken from the highest address.
TEST_F(ModbusGroup, SpanRunsFromTheLowestItemToTheFurthestItemEnd)
{
    struct Case {
        std::vector<std::pair<int, _VAR_TYPE>> items;
        int start;
        int count;
    } cases[] = {
        {{{7, 4}, {3, 4}, {5, 4}}, 3, 5},
        {{{10, 4}, {12, 11}}, 10, 6},
        {{{20, 6}}, 20, 2},
        {{{0, 9}}, 0, 4},
        {{{10, 8}, {11, 4}}, 10, 4},  // overlapping: the first item ends last
    };
    for (const Case& c : cases) {
        // Declared before the group, so the items are destroyed after it; the group is given plain
        // pointers and does not keep them alive here.
        std::vector<std::unique_ptr<MBItem>> owned;
        MBHolding_Registers g(connection_, 1, 1000);
        for (auto [address, type] : c.items) {
            owned.push_back(std::make_unique<MBItem>(address, type, false));
            g.addItem(owned.back().get());
        }
        // The span is read only after setCommand(), which runs once all items are in.
        g.setCommand();
        EXPECT_EQ(g.startAddress(), c.start);
        EXPECT_EQ(g.count(), c.count);
    }
}

// All rows are polled together, so types and word orders must be decoded side by side from one
// answer. A single register reads the same with or without swap: 0xFFFE is -2 as type 4 and 65534
// as type 5. Four registers {4, 3, 2, 1} unswapped are 0x0001000200030004, or 281483566841860.
TEST_F(ModbusGroup, OnePollIsOneRequestAndDecodesEveryItemInItsWordOrder)
{
    const ReadCase cases[] = {
        {4, true, {0xFFFE}, "-2", 0},
        {5, false, {0xFFFE}, "65534", 0},
        {6, false, {0x0000, 0x8000}, "-2147483648", 0},
        {6, true, {0x8000, 0x0000}, "-2147483648", 0},
        {7, false, {0x5678, 0x1234}, "305419896", 0},
        {7, true, {0x1234, 0x5678}, "305419896", 0},
        {8, false, {4, 3, 2, 1}, "281483566841860", 0},
        {8, true, {1, 2, 3, 4}, "281483566841860", 0},
        {9, false, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "18446744073709551615", 0},
        {9, true, {0x8000, 0, 0, 1}, "9223372036854775809", 0},
        {10, true, {0x4049, 0x0FDB}, "", 3.14159274f},
        {10, false, {0x0FDB, 0x4049}, "", 3.14159274f},
        {11, true, {0x3FF8, 0, 0, 0}, "", 1.5},
        {11, false, {0, 0, 0, 0x3FF8}, "", 1.5},
        {12, false, {0xABCD}, "43981", 0},
    };
    std::vector<MBItem*> items;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Items start five registers apart and take at most four, so none overlap. The fifteen
        // rows run from address 5 to 75, a span of 71 registers, which stays below the Modbus
        // limit of 125 for one read and so can be a single request.
        int address = 5 + static_cast<int>(i) * 5;
        simulator_.set(1, Table::HoldingRegisters, address, cases[i].registers);
        items.push_back(item("v" + std::to_string(i), address, cases[i].type, cases[i].swap));
    }
    auto g = group<MBHolding_Registers>(items);
    // Reset after the group is built, so the count below belongs to this poll alone.
    simulator_.resetCounts();
    g->poll();
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS), 1);

    for (size_t i = 0; i < std::size(cases); ++i) {
        mbtest::Reading r = mbtest::reading("v" + std::to_string(i));
        // Stops the test here, since a value behind any other quality would not come from this
        // poll and comparing it would only add noise.
        ASSERT_EQ(r.quality, QUALITY_GOOD) << i;
        // The float rows can be compared as doubles because their expected value is a float
        // literal widened to double: 3.14159274f has exactly the bits 0x40490FDB that the
        // registers hold.
        if (cases[i].expected.empty())
            EXPECT_DOUBLE_EQ(r.value.convert<double>(), cases[i].expectedReal) << i;
        else
            EXPECT_EQ(r.value.convert<std::string>(), cases[i].expected) << i;
    }
}

// Each group type must send its own function code and no other group's poll may add to it. The
// three groups share one connection and slave, so only the per-function counts tell them apart.
TEST_F(ModbusGroup, EachKindReadsWithItsOwnFunction)
{
    simulator_.set(1, Table::DiscreteInputs, 3, {1, 0});
    // The coil before the polled one is off and the polled one, at 9, is on, so a read that is off
    // by one address gives false and fails.
    simulator_.set(1, Table::Coils, 8, {0, 1});
    simulator_.set(1, Table::InputRegisters, 2, {0x1234});
    auto inputs = group<MBDiscretes_Input>({item("di3", 3, 1), item("di4", 4, 5)});
    auto coils = group<MBCoils>({item("co9", 9, 1)});
    auto registers = group<MBInput_Registers>({item("ir2", 2, 5)});
    // The registers do not change between the passes, yet each pass must send its request: two
    // polls, two requests per function.
    for (int pass = 0; pass < 2; ++pass) {
        inputs->poll();
        coils->poll();
        registers->poll();
    }
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_READ_DISCRETE_INPUTS), 2);
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_READ_COILS), 2);
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_READ_INPUT_REGISTERS), 2);
    // Bits are bools whatever the item's data type.
    EXPECT_EQ(mbtest::reading("di3").value, Var(true));
    EXPECT_EQ(mbtest::reading("di4").value.type(), typeid(bool));
    // extract() throws when the held type is not exactly bool, where convert() would accept a
    // number. It therefore checks the type along with the value.
    EXPECT_FALSE(mbtest::reading("di4").value.extract<bool>());
    EXPECT_TRUE(mbtest::reading("co9").value.extract<bool>());
    EXPECT_EQ(mbtest::reading("ir2").value.convert<int>(), 0x1234);
}

// The function follows from the number of registers the type takes, not from the value. Signed
// values are extended to the full width: -2 as type 8 is 0xFFFE followed by three words of 0xFFFF,
// lowest word first. The double 2 is 0x4000000000000000, so unswapped its only non-zero word comes
// last.
TEST_F(ModbusGroup, HoldingWritesUseFunction6ForOneRegisterAnd16ForMore)
{
    struct Case {
        _VAR_TYPE type;
        bool swap;
        Var value;
        int function;
        std::vector<int> registers;
    } cases[] = {
        {4, false, Var(1234), MODBUS_FC_WRITE_SINGLE_REGISTER, {1234}},
        {4, false, Var(-2), MODBUS_FC_WRITE_SINGLE_REGISTER, {0xFFFE}},
        {5, false, Var(std::string("42")), MODBUS_FC_WRITE_SINGLE_REGISTER, {42}},
        {6, false, Var(-2), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0xFFFE, 0xFFFF}},
        {7, true, Var(305419896), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0x1234, 0x5678}},
        {7, false, Var(305419896), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0x5678, 0x1234}},
        {8, false, Var(-2), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}},
        // Unsigned 64-bit values above the signed range are written as they are.
        {9, false, Var(Poco::UInt64(~0ULL)), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {9, true, Var(std::string("9223372036854775809")), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0x8000, 0, 0, 1}},
        // Swapped floats take doubles (rule engine) and text (MQTT).
        {10, true, Var(3.14159274), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0x4049, 0x0FDB}},
        {10, true, Var(std::string("3.14159274")), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0x4049, 0x0FDB}},
        {10, false, Var(3.14159274f), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0x0FDB, 0x4049}},
        {11, true, Var(1.5), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0x3FF8, 0, 0, 0}},
        {11, false, Var(2), MODBUS_FC_WRITE_MULTIPLE_REGISTERS, {0, 0, 0, 0x4000}},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "w" + std::to_string(i++);
        // A new group and variable for each row, all at address 100. The earlier group is gone by
        // then, but its variable stays until TearDown(), hence the numbered names.
        auto g = group<MBHolding_Registers>({item(name, 100, c.type, c.swap)});
        // Without this, the count of one would include the writes of earlier rows that used the
        // same function.
        simulator_.resetCounts();
        EXPECT_TRUE(getVariablePoint(name.c_str())->writeItem(c.value)) << name;
        EXPECT_EQ(simulator_.requestCount(1, c.function), 1) << name;
        // Reads back just as many registers as the row lists, straight from the simulator, so the
        // word order is checked on the device side and not through the group's own decoding.
        EXPECT_EQ(simulator_.get(1, Table::HoldingRegisters, 100, static_cast<int>(c.registers.size())),
                  c.registers)
            << name;
        // The group is never polled in this test, so the good quality can only come from the write
        // itself.
        mbtest::Reading r = mbtest::reading(name);
        EXPECT_EQ(r.quality, QUALITY_GOOD);
    }
}

// The value is first taken as a number and then reduced to on or off: 5 switches on, the text "0"
// switches off although the string is not empty, and true switches on.
TEST_F(ModbusGroup, CoilWritesSwitchOnForAnyNonZeroByte)
{
    auto g = group<MBCoils>({item("coil", 4, 1)});
    AbstractVariable* coil = getVariablePoint("coil");
    EXPECT_TRUE(coil->writeItem(5));
    EXPECT_EQ(simulator_.get(1, Table::Coils, 4, 1), std::vector<int>{1});
    EXPECT_TRUE(coil->writeItem(std::string("0")));
    EXPECT_EQ(simulator_.get(1, Table::Coils, 4, 1), std::vector<int>{0});
    EXPECT_TRUE(coil->writeItem(true));
    // The simulator is new for each test, so without a reset this counts the three writes above,
    // one request each.
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_WRITE_SINGLE_COIL), 3);
}

// A write that cannot be carried out must return false before anything reaches the line. The
// groups cover both reasons: values that do not fit the item, such as 2^40 for a 16-bit register,
// and register kinds that Modbus has no write function for.
TEST_F(ModbusGroup, WritesThatCannotBeEncodedOrHaveNoWriteSendNothing)
{
    auto coils = group<MBCoils>({item("coil", 4, 1), item("fcoil", 5, 10)});
    auto holding = group<MBHolding_Registers>({item("int16", 10, 4), item("float", 12, 10, true)});
    auto inputs = group<MBInput_Registers>({item("input", 0, 4)});
    auto discretes = group<MBDiscretes_Input>({item("discrete", 0, 1)});
    struct Case {
        const char* variable;
        Var value;
    } cases[] = {
        {"coil", Var(256)},                  // not an unsigned 8-bit number
        {"coil", Var(-1)},
        {"coil", Var(std::nan(""))},         // no bit form
        {"fcoil", Var(std::nan(""))},        // a real-typed coil item passes NaN on: the coils refuse it
        {"int16", Var(std::string("abc"))},  // no number in the text
        {"int16", Var()},                    // empty
        {"int16", Var(Poco::Int64(1) << 40)},
        {"int16", Var(std::nanf(""))},       // no integer form
        {"float", Var(std::string("pi"))},
        {"input", Var(1)},                   // input registers are read only
        {"discrete", Var(true)},
    };
    simulator_.resetCounts();
    for (const Case& c : cases)
        EXPECT_FALSE(getVariablePoint(c.variable)->writeItem(c.value)) << c.variable << " " << c.value.toString();
    // These are the Modbus write functions: single coil, single register, multiple coils and
    // multiple registers. Checking all four also catches a write that went out under the wrong
    // one.
    for (int function : {5, 6, 15, 16})
        EXPECT_EQ(simulator_.requestCount(1, function), 0) << function;
}

// The retries come on top of the first attempt, so a setting of 2 means three requests and 0 still
// means one. writeItem() returns false only after the last of them.
TEST_F(ModbusGroup, FailedWritesAreRetriedBackToBack)
{
    // A muted slave still counts the requests it receives but does not answer, so each attempt
    // ends in a timeout.
    simulator_.mute(1, true);
    struct Case {
        uint16_t retries;
        int attempts;
    } cases[] = {{0, 1}, {2, 3}};
    for (const Case& c : cases) {
        // Built by hand instead of through group(), because the retry count has to be set on it.
        // The short timeout keeps the test quick, as every attempt waits it out.
        auto g = std::make_unique<MBHolding_Registers>(connection_, 1, 100);
        std::string name = "r" + std::to_string(c.retries);
        g->addItem(item(name, 1, 4));
        g->setCommand();
        g->setRetries(c.retries);
        simulator_.resetCounts();
        EXPECT_FALSE(getVariablePoint(name.c_str())->writeItem(7));
        EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_WRITE_SINGLE_REGISTER), c.attempts);
        EXPECT_EQ(mbtest::reading(name).value.convert<int>(), 0);  // the variable keeps its value
    }
    // Coil writes must follow the same rule as register writes: one retry gives two requests.
    auto coils = std::make_unique<MBCoils>(connection_, 1, 100);
    coils->addItem(item("c", 1, 1));
    coils->setCommand();
    coils->setRetries(1);
    simulator_.resetCounts();
    EXPECT_FALSE(getVariablePoint("c")->writeItem(1));
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_WRITE_SINGLE_COIL), 2);
}

// A failed poll changes the quality of every item in the group but not its value. The two items
// hold different values, 7 and 8, so a mix-up between them would show.
TEST_F(ModbusGroup, FailedPollGivesStatus2AndKeepsTheLastValue)
{
    simulator_.set(1, Table::HoldingRegisters, 0, {7, 8});
    auto g = group<MBHolding_Registers>({item("a", 0, 4), item("b", 1, 5)}, 1, 200);
    g->poll();
    // Makes sure there is a good reading to lose; otherwise the checks after the failure would
    // prove nothing.
    ASSERT_EQ(mbtest::quality("a"), QUALITY_GOOD);

    simulator_.mute(1, true);
    g->poll();
    for (const char* name : {"a", "b"}) {
        mbtest::Reading r = mbtest::reading(name);
        EXPECT_EQ(r.quality, QUALITY_BAD) << name;
        EXPECT_EQ(r.value.convert<int>(), name[0] == 'a' ? 7 : 8) << name;
    }
    EXPECT_FALSE(linkOpen());  // a timeout restores the link

    // Once reopened, readings come back good.
    simulator_.mute(1, false);
    {
        // The inner block releases the mutex before the next poll. A FastMutex is not recursive,
        // so a poll that takes it on this thread would deadlock if it were still held.
        Poco::FastMutex::ScopedLock lock(connection_->mutex());
        ASSERT_TRUE(connection_->connect());
    }
    g->poll();
    EXPECT_EQ(mbtest::quality("a"), QUALITY_GOOD);
}

// The rows break the limits of a request in different ways: 0 to 125 is 126 registers, one too
// many; -5 lies below the address range; 65536 does not fit a 16-bit address. Each must mark both
// items bad without a request.
TEST_F(ModbusGroup, SpanLargerThanOneRequestFailsWithoutBeingSent)
{
    struct Case {
        int first;
        int last;
    } cases[] = {{0, 125}, {-5, 1}, {65535, 65535 + 1}};
    // The largest span that still fits: addresses 0 to 124 are 125 registers. It shows that the
    // limit itself is allowed.
    auto fitting = group<MBHolding_Registers>({item("f0", 0, 4), item("f1", 124, 4)});
    simulator_.resetCounts();
    fitting->poll();
    EXPECT_EQ(mbtest::quality("f1"), QUALITY_GOOD);

    int i = 0;
    for (const Case& c : cases) {
        // Both names get the same number, because the initialisers run in order and only the
        // second one advances i.
        std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i++);
        auto g = group<MBHolding_Registers>({item(a, c.first, 4), item(b, c.last, 4)});
        g->poll();
        EXPECT_EQ(mbtest::quality(a), QUALITY_BAD) << a;
        EXPECT_EQ(mbtest::quality(b), QUALITY_BAD) << b;
    }
    // The one request is that of the fitting group. The count is not reset in the loop, so any
    // request sent for a bad span would raise it.
    EXPECT_EQ(simulator_.requestCount(1, MODBUS_FC_READ_HOLDING_REGISTERS), 1);
    EXPECT_TRUE(linkOpen());  // too many data: the link is kept
}

// The group's span runs from 30 to 41, while the item read alone starts ten registers into it, so
// a value taken from the start of the span would be wrong.
TEST_F(ModbusGroup, SingleReadOfAnItemAsksForItsOwnRegistersOnly)
{
    simulator_.set(1, Table::HoldingRegisters, 40, {0x5678, 0x1234});
    auto g = group<MBHolding_Registers>({item("x", 30, 4), item("y", 40, 7, true)});
    Var value;
    // The braced list is evaluated from left to right, so the last item created is "y".
    ASSERT_TRUE(items_.back()->read(value));
    // The item is marked as swapped, yet the result is the unswapped one: the registers 0x5678,
    // 0x1234 are joined with the low word first. With the swap applied it would be 0x56781234.
    EXPECT_EQ(value.convert<Poco::UInt64>(), 0x12345678u);  // no converter on a single read
    EXPECT_EQ(mbtest::quality("y"), QUALITY_UNCERTAIN);      // and no status
}

namespace {

// Stands in for an item's variable: counts what a poll hands on.
class CountingVariable : public DataEvent {
public:
    // Counts every call, good or bad, but takes over the value only with good quality. After a
    // failed poll the variable thus holds the last good value together with the bad quality.
    void setValue(Var& value, unsigned short& quality) override
    {
        ++handed;
        if (quality == QUALITY_GOOD)
            last = value;
        this->quality = quality;
    }
    // Gives back value and quality as held now, so that a new reading can be compared with both.
    void getValue(Var& value, unsigned short& quality) override
    {
        value = last;
        quality = this->quality;
    }
    int handed = 0;
    Var last;
    // Neither good nor bad, so the first poll differs from it whatever its outcome.
    unsigned short quality = QUALITY_UNCERTAIN;
};

}  // namespace

// Value and quality both count as a difference. An unchanged reading is not handed on, but a
// failed poll is, and so is the same value once it is good again.
TEST_F(ModbusGroup, AReadingIsHandedOnOnlyWhenItDiffersFromWhatTheVariableHolds)
{
    simulator_.set(1, Table::HoldingRegisters, 0, {7, 0x1111, 0x2222});
    // These items live on the stack and are declared before the group, so they outlast it.
    MBItem narrow(0, 5, false), wide(1, 7, false);
    CountingVariable narrowVariable, wideVariable;
    narrow.adpaterDataEvent(&narrowVariable);
    wide.adpaterDataEvent(&wideVariable);
    auto g = group<MBHolding_Registers>({&narrow, &wide}, 1, 300);

    // The expected counts are running totals, not calls per step. When only register 2 changes,
    // the wide item goes from 1 to 2 and the narrow one stays at 1, so the comparison is made per
    // item and not for the whole span.
    struct Step {
        const char* what;
        std::function<void()> before;
        int narrowHanded, wideHanded;
        unsigned short quality;
    } steps[] = {
        {"first poll", [] {}, 1, 1, QUALITY_GOOD},
        {"same again", [] {}, 1, 1, QUALITY_GOOD},
        {"high word of the wide item changed",
         [&] { simulator_.set(1, Table::HoldingRegisters, 2, {0x2223}); }, 1, 2, QUALITY_GOOD},
        {"failed poll", [&] { simulator_.mute(1, true); }, 2, 3, QUALITY_BAD},
        {"same readings after the failure",
         [&] {
             // Answering again is not enough: the timeout has closed the link, so it is opened
             // here. The lock ends with the lambda, before the step's poll.
             simulator_.mute(1, false);
             Poco::FastMutex::ScopedLock lock(connection_->mutex());
             connection_->connect();
         },
         3, 4, QUALITY_GOOD},
    };
    for (const Step& step : steps) {
        step.before();
        g->poll();
        EXPECT_EQ(narrowVariable.handed, step.narrowHanded) << step.what;
        EXPECT_EQ(wideVariable.handed, step.wideHanded) << step.what;
        EXPECT_EQ(narrowVariable.quality, step.quality) << step.what;
        EXPECT_EQ(wideVariable.quality, step.quality) << step.what;
    }
    // Register 2 is the high word and was changed to 0x2223, register 1 is the low word 0x1111.
    // The failed poll in between has not disturbed the value.
    EXPECT_EQ(wideVariable.last.convert<Poco::UInt64>(), 0x22231111u);
    // Bound to another variable, the item hands its reading on again.
    CountingVariable other;
    // The registers are unchanged, so a group that compared only with its own previous answer
    // would stay silent and leave the new variable without a value.
    narrow.adpaterDataEvent(&other);
    g->poll();
    EXPECT_EQ(other.handed, 1);
}

// Here the register reads 5 at both polls, but the variable holds 7 in between. Comparing with the
// previous poll would find no change and leave the 7 standing; the comparison has to be with what
// the variable holds.
TEST_F(ModbusGroup, AfterAWriteThePolledValueReplacesTheWrittenOneEvenWhenTheDeviceKeptItsOwn)
{
    simulator_.set(1, Table::HoldingRegisters, 0, {5});
    auto g = group<MBHolding_Registers>({item("v", 0, 5)});
    g->poll();
    ASSERT_EQ(mbtest::reading("v").value.convert<int>(), 5);
    ASSERT_TRUE(getVariablePoint("v")->writeItem(7));
    // The write itself puts 7 into the variable, before any poll.
    ASSERT_EQ(mbtest::reading("v").value.convert<int>(), 7);
    // A device that takes a write but keeps (or clamps to) its own value.
    simulator_.set(1, Table::HoldingRegisters, 0, {5});
    g->poll();
    mbtest::Reading r = mbtest::reading("v");
    EXPECT_EQ(r.quality, QUALITY_GOOD);
    EXPECT_EQ(r.value.convert<int>(), 5);
}

// Each round checks value, quality and held type of every item. The items fill registers 0 to 16
// without gaps, so a wrong offset or length in one of them reads its neighbour's words.
TEST_F(ModbusGroup, EveryPollOfChangingRegistersLeavesEachVariableWithTheDevicesValue)
{
    // Items of several types in one span, a swapped one before an unswapped
    // one of the same type; every register changes at every round, and the
    // third round is a failed poll.
    struct Item {
        const char* name;
        int address;
        _VAR_TYPE type;
        bool swap;
        // The C++ type the variable must hold after a poll. It can depend on the word order: type
        // 6 gives an Int32 when swapped and an Int64 when not.
        const std::type_info& held;
    } items[] = {
        {"i16", 0, 4, false, typeid(Poco::Int16)},   {"u16", 1, 5, false, typeid(Poco::UInt16)},
        {"i32s", 2, 6, true, typeid(Poco::Int32)},   {"i32", 4, 6, false, typeid(Poco::Int64)},
        {"f32", 6, 10, false, typeid(float)},        {"f64s", 8, 11, true, typeid(double)},
        {"u64", 12, 9, false, typeid(Poco::UInt64)}, {"u16b", 16, 5, false, typeid(Poco::UInt16)},
    };
    struct Round {
        std::vector<int> registers;  // 0 to 16
        bool answered;
        std::vector<std::string> expected;  // per item, as decimal text
    } rounds[] = {
        {{0xFFFE, 0xFFFE, 0x8000, 0, 0, 0x8000, 0x0FDB, 0x4049, 0x3FF8, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 9},
         true,
         {"-2", "65534", "-2147483648", "-2147483648", "3.14159274", "1.5", "18446744073709551615", "9"}},
        {{5, 0, 0, 2, 1, 0, 0, 0x3FC0, 0x4000, 0, 0, 0, 1, 0, 0, 0, 10},
         true,
         {"5", "0", "2", "1", "1.5", "2", "1", "10"}},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         false,
         {"5", "0", "2", "1", "1.5", "2", "1", "10"}},
        {{0x8000, 1, 0xFFFF, 0xFFFE, 0xFFFF, 0xFFFF, 0, 0xC000, 0xC008, 0, 0, 0, 0, 0, 0, 0x8000, 11},
         true,
         {"-32768", "1", "-2", "-1", "-2", "-3", "9223372036854775808", "11"}},
    };
    std::vector<MBItem*> bound;
    for (const Item& i : items)
        bound.push_back(item(i.name, i.address, i.type, i.swap));
    auto g = group<MBHolding_Registers>(bound, 1, 300);

    int round = 0;
    for (const Round& r : rounds) {
        // The registers are set even for the round that gets no answer. Its values are all 1,
        // while the expected texts repeat the round before, so any value that slipped through
        // would show.
        simulator_.set(1, Table::HoldingRegisters, 0, r.registers);
        simulator_.mute(1, !r.answered);
        // The link is closed only after the unanswered round, so it is reopened just for the round
        // that follows.
        if (r.answered && !linkOpen()) {
            Poco::FastMutex::ScopedLock lock(connection_->mutex());
            ASSERT_TRUE(connection_->connect());
        }
        g->poll();
        for (size_t n = 0; n < std::size(items); ++n) {
            const Item& i = items[n];
            mbtest::Reading held = mbtest::reading(i.name);
            EXPECT_EQ(held.quality, r.answered ? QUALITY_GOOD : QUALITY_BAD) << "round " << round << " " << i.name;
            // Checked after the failed round as well: the variable must keep the type along with
            // the value.
            EXPECT_EQ(held.value.type(), i.held) << "round " << round << " " << i.name;
            // Reals are compared as numbers, as their decimal text depends on formatting; the
            // integers are compared as text, which also holds for 18446744073709551615, beyond the
            // signed 64-bit range.
            if (i.type == 10)
                EXPECT_FLOAT_EQ(held.value.convert<float>(), std::stof(r.expected[n]))
                    << "round " << round << " " << i.name;
            else if (i.type == 11)
                EXPECT_DOUBLE_EQ(held.value.convert<double>(), std::stod(r.expected[n]))
                    << "round " << round << " " << i.name;
            else
                EXPECT_EQ(held.value.convert<std::string>(), r.expected[n]) << "round " << round << " " << i.name;
        }
        ++round;
    }
    // A value written through the item (held as the written type) is
    // replaced by the next changing poll's reading, of the decoded type.
    ASSERT_TRUE(getVariablePoint("u16")->writeItem(std::string("7")));
    // 8 differs from both the last polled value, 1, and the written 7.
    simulator_.set(1, Table::HoldingRegisters, 1, {8});
    g->poll();
    mbtest::Reading held = mbtest::reading("u16");
    EXPECT_EQ(held.value.type(), typeid(Poco::UInt16));
    EXPECT_EQ(held.value.convert<int>(), 8);
}
