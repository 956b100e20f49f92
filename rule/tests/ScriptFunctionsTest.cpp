// sleep, console.log and the tag bindings, run in a heap of this process
// against variables registered in its tag store.
#include "ScriptHeap.h"

#include <tagstore/TagStore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <typeinfo>

namespace {

// A variable that hands back a fixed value and records what is written.
class ProbeVariable : public AbstractVariable {
public:
    // The type reported by getDataType and the value handed out are set independently, so a test
    // can pair one type number with values of different C++ types.
    ProbeVariable(unsigned short type, Poco::Dynamic::Var value) : type_(type), value_(std::move(value)) {}

    void setValue(Poco::Dynamic::Var&, unsigned short&) override {}
    void getValue(Poco::Dynamic::Var& value, unsigned short& quality) override
    {
        if (failRead)
            throw std::runtime_error("no reference value");
        value = value_;
        quality = 2;
    }
    bool readItem(Poco::Dynamic::Var&) override { return false; }
    bool writeItem(Poco::Dynamic::Var value) override
    {
        // A throwing write leaves `written` and `writes` as they were, while a refused one, with
        // `accept` false, is still recorded and counted.
        if (failWrite)
            throw std::runtime_error("conversion");
        written = value;
        ++writes;
        return accept;
    }
    void adpaterIOEvent(IOEvent*) override {}
    _VAR_TYPE getDataType() override { return type_; }
    _Data_ACCESS getAccess() override { return 0; }

    bool failRead = false;
    bool failWrite = false;
    bool accept = true;
    Poco::Dynamic::Var written;
    int writes = 0;

private:
    unsigned short type_;
    Poco::Dynamic::Var value_;
};

// The tag store belongs to the process and not to the fixture, so it is emptied before and after
// each test to keep names from leaking between them. The heap is new for each test.
class ScriptFunctions : public ::testing::Test {
protected:
    void SetUp() override { removeAllVariable(); }
    void TearDown() override { removeAllVariable(); }

    // The store gets the raw pointer, and the tests do not delete it. They use the returned
    // reference only until the store is emptied.
    ProbeVariable& probe(const char* name, unsigned short type, Poco::Dynamic::Var value = {})
    {
        auto* variable = new ProbeVariable(type, std::move(value));
        EXPECT_TRUE(addVariable(variable, name));
        return *variable;
    }
    void memory(const char* name, unsigned short type, const char* text)
    {
        EXPECT_TRUE(addVariable(CreateVariable(1, type, 2, text), name));
    }

    // Runs the code and returns just what it printed. The capture is ended before the result is
    // checked, and a result starting with "throw" fails the test, so an error in a snippet is not
    // taken for missing output.
    std::string logged(const std::string& code)
    {
        ::testing::internal::CaptureStdout();
        std::string result = heap.eval(code);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.rfind("throw", 0), std::string::npos) << result;
        return out;
    }

    TestHeap heap;
};

TEST_F(ScriptFunctions, ConsoleLogLines)
{
    // Without arguments nothing is printed, not even a newline.
    EXPECT_EQ(logged("console.log()"), "");
    EXPECT_EQ(logged("console.log('a', 1, true, [1, 2])"), "a 1 true [1,2]\n");
    EXPECT_EQ(logged("console.log({k: 1})"), "{\"k\":1}\n");
    EXPECT_EQ(logged("console.log(undefined, null, 3)"), "undefined null 3\n");
    // The length 8 is given because the expected text holds a NUL: x, NUL, y, space, 0, point, 5
    // and newline. Without it the string would end after x.
    EXPECT_EQ(logged("console.log('x\\u0000y', 0.5)"), std::string("x\0y 0.5\n", 8));
    EXPECT_EQ(logged("console.log(new Date(0) instanceof Date, {a: [null]})"), "true {\"a\":[null]}\n");
}

TEST_F(ScriptFunctions, ConsoleLogRaisesEngineErrors)
{
    // An object that contains itself has no JSON form. The engine's TypeError passes through
    // console.log, and the script can catch it.
    EXPECT_EQ(heap.eval("var o = {}; o.self = o; try { console.log(o); 'no' } catch (e) { e.name }"), "TypeError");
}

TEST_F(ScriptFunctions, SleepArguments)
{
    // Zero, negative, NaN and sub-millisecond times are accepted and return undefined; a string is
    // refused with a TypeError, even if it reads as a number.
    for (const char* quick : {"sleep(0)", "sleep(-5)", "sleep(NaN)", "sleep(0.5)"})
        EXPECT_EQ(heap.eval(quick), "undefined") << quick;
    EXPECT_EQ(heap.eval("try { sleep('100'); 'no' } catch (e) { e.name }"), "TypeError");

    // The time is over a second, so a sleep that left out either the whole second or the remaining
    // 50 ms would be too short. The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(heap.eval("sleep(1050)"), "undefined");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1050));
}

TEST_F(ScriptFunctions, ReadingMapsHeldTypes)
{
    struct Case {
        const char* name;
        Poco::Dynamic::Var held;
        const char* expected;  // typeof and value
    };
    // Script numbers are doubles, so 2^53 + 1 comes out as 9007199254740992 and the largest 64-bit
    // value as 18446744073709552000. The float 0.1 shows its own rounding once widened. Integers
    // of 8 and 16 bits arrive as strings, and an empty value as null, whose typeof is "object".
    const Case cases[] = {
        {"i32", std::int32_t(-7), "number -7"},
        {"u32", std::uint32_t(4000000000u), "number 4000000000"},
        {"i64", std::int64_t(-9000000000LL), "number -9000000000"},
        {"i64big", std::int64_t((1LL << 53) + 1), "number 9007199254740992"},
        {"u64", std::uint64_t(18446744073709551615ULL), "number 18446744073709552000"},
        {"f32", 0.1f, "number 0.10000000149011612"},
        {"f64", 2.5, "number 2.5"},
        {"bool", true, "boolean true"},
        {"text", std::string("hi"), "string hi"},
        {"i8", std::int8_t(-5), "string -5"},
        {"u8", std::uint8_t(200), "string 200"},
        {"i16", std::int16_t(-300), "string -300"},
        {"u16", std::uint16_t(65535), "string 65535"},
        {"empty", Poco::Dynamic::Var(), "object null"},
    };
    // All are registered with data type 6, so the differences in the results come from the held
    // value's C++ type and not from the declared type.
    for (const Case& c : cases)
        probe(c.name, 6, c.held);
    for (const Case& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(heap.eval("var v = getVariableValue('" + name + "'); typeof v + ' ' + v"), c.expected) << name;
        EXPECT_EQ(heap.eval("var x = getVariableValueEx('" + name + "'); typeof x.value + ' ' + x.value"),
                  c.expected)
            << name;
    }
}

TEST_F(ScriptFunctions, ReadingStatusAndFailures)
{
    memory("Good", 6, "5");
    // Created with 0 as first argument where memory() passes 1; the two read back with status 0
    // and status 1.
    EXPECT_TRUE(addVariable(CreateVariable(0, 6, 2, "5"), "Fed"));
    // The read of this one throws. The script sees null from both functions and no error.
    probe("Broken", 10).failRead = true;

    EXPECT_EQ(heap.eval("getVariableValue('Missing')"), "null");
    // Names are case-sensitive: "good" does not find "Good".
    EXPECT_EQ(heap.eval("getVariableValue('good')"), "null");
    EXPECT_EQ(heap.eval("JSON.stringify(getVariableValueEx('Missing'))"), "{\"value\":null,\"status\":\"NOT_EXIST\"}");
    EXPECT_EQ(heap.eval("JSON.stringify(getVariableValueEx('Good'))"), "{\"value\":5,\"status\":1}");
    EXPECT_EQ(heap.eval("JSON.stringify(getVariableValueEx('Fed'))"), "{\"value\":5,\"status\":0}");
    EXPECT_EQ(heap.eval("getVariableValue('Broken')"), "null");
    EXPECT_EQ(heap.eval("getVariableValueEx('Broken').value"), "null");
    // A name that is not a string raises a TypeError, unlike an unknown name, which gives null.
    for (const char* call : {"getVariableValue(1)", "getVariableValueEx(null)", "writeVariableValue(1, 1)"})
        EXPECT_EQ(heap.eval(std::string("try { ") + call + "; 'no' } catch (e) { e.name }"), "TypeError") << call;
}

TEST_F(ScriptFunctions, NamesAreMatchedWhole)
{
    memory("I32", 6, "7");
    for (const char* name : {"I32\\u0000junk", "I32\\u0000", "\\u0000I32"}) {
        SCOPED_TRACE(name);
        const std::string quoted = std::string("'") + name + "'";
        EXPECT_EQ(heap.eval("getVariableValue(" + quoted + ")"), "null");
        EXPECT_EQ(heap.eval("JSON.stringify(getVariableValueEx(" + quoted + "))"),
                  "{\"value\":null,\"status\":\"NOT_EXIST\"}");
        EXPECT_EQ(heap.eval("writeVariableValue(" + quoted + ", 1)"), "false");
    }
    // Still 7, so none of the refused writes of 1 reached the variable.
    EXPECT_EQ(heap.eval("getVariableValue('I32')"), "7");
}

TEST_F(ScriptFunctions, WritingConvertsByDataType)
{
    struct Case {
        unsigned short type;
        const char* value;
        // A reference, because type_info objects cannot be copied.
        const std::type_info& held;
        const char* text;
    };
    // Fractions are cut towards zero, so -3.9 becomes -3; NaN becomes 0; values out of range stop
    // at the nearest limit. So 2^33 gives 2147483647 for a signed type, and -1 gives 0 for an
    // unsigned one. A boolean for type 1 is stored as an unsigned 1 or 0.
    const Case cases[] = {
        {1, "true", typeid(std::uint32_t), "1"},
        {1, "false", typeid(std::uint32_t), "0"},
        {4, "3.9", typeid(std::int32_t), "3"},
        {2, "-3.9", typeid(std::int32_t), "-3"},
        {6, "NaN", typeid(std::int32_t), "0"},
        {8, "Math.pow(2, 33)", typeid(std::int32_t), "2147483647"},
        {8, "-Math.pow(2, 33)", typeid(std::int32_t), "-2147483648"},
        {5, "-1", typeid(std::uint32_t), "0"},
        {3, "NaN", typeid(std::uint32_t), "0"},
        {9, "1e20", typeid(std::uint32_t), "4294967295"},
        {7, "7.99", typeid(std::uint32_t), "7"},
        {10, "0.1", typeid(double), "0.1"},
        {11, "-2.5", typeid(double), "-2.5"},
        {12, "'text'", typeid(std::string), "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.value);
        ProbeVariable& variable = probe("V", c.type);
        EXPECT_EQ(heap.eval(std::string("writeVariableValue('V', ") + c.value + ")"), "true");
        // ASSERT, because the checks below need a value that has really been written.
        ASSERT_EQ(variable.writes, 1);
        EXPECT_EQ(variable.written.type(), c.held);
        EXPECT_EQ(variable.written.convert<std::string>(), c.text);
        // Frees the name "V", which the next case registers again.
        removeAllVariable();
    }
}

TEST_F(ScriptFunctions, WritingFailures)
{
    ProbeVariable& numeric = probe("Num", 6);
    // Nothing is coerced: '12' is refused for a numeric variable although it could be converted,
    // and so is true. Likewise type 1 takes no number and type 12 takes no number.
    for (const char* value : {"'12'", "true", "null", "undefined"})
        EXPECT_EQ(heap.eval(std::string("try { writeVariableValue('Num', ") + value + "); 'no' } catch (e) { e.name }"),
                  "TypeError")
            << value;
    probe("Flag", 1);
    EXPECT_EQ(heap.eval("try { writeVariableValue('Flag', 1); 'no' } catch (e) { e.name }"), "TypeError");
    probe("Str", 12);
    EXPECT_EQ(heap.eval("try { writeVariableValue('Str', 1); 'no' } catch (e) { e.name }"), "TypeError");
    // The TypeErrors were raised before the variable's writeItem was called.
    EXPECT_EQ(numeric.writes, 0);

    // Types 0 and 13 lie just outside the types 1 to 12 that can be written. Writing to them
    // returns false, as for a missing name, and does not reach the variable.
    ProbeVariable& none = probe("None", 0);
    ProbeVariable& beyond = probe("Beyond", 13);
    for (const char* call : {"writeVariableValue('None', 1)", "writeVariableValue('Beyond', 'x')",
                             "writeVariableValue('Missing', 1)"})
        EXPECT_EQ(heap.eval(call), "false") << call;
    EXPECT_EQ(none.writes + beyond.writes, 0);

    // A refusal by the variable and an exception thrown by it look the same to the script: both
    // return false.
    numeric.accept = false;
    EXPECT_EQ(heap.eval("writeVariableValue('Num', 1)"), "false");
    numeric.failWrite = true;
    EXPECT_EQ(heap.eval("writeVariableValue('Num', 1)"), "false");
}

TEST_F(ScriptFunctions, MemoryVariableRoundTrip)
{
    memory("Flag", 1, "0");
    memory("Count", 6, "0");
    memory("Word", 4, "7");
    memory("Tiny", 2, "-5");
    // Type 1 takes a boolean but reads back as the number 1, so a script that compares the value
    // with === true would not match.
    EXPECT_EQ(heap.eval("writeVariableValue('Flag', true); typeof getVariableValue('Flag') + ' ' + "
                        "getVariableValue('Flag')"),
              "number 1");
    // The sum works only because type 6 reads back as a number; with a string, '0' + 1 would give
    // '01'.
    EXPECT_EQ(heap.eval("for (var i = 0; i < 3; i++) writeVariableValue('Count', getVariableValue('Count') + 1);"
                        "getVariableValue('Count')"),
              "3");
    // Types 4 and 2 read back as strings here, although a write to them takes a number. A script
    // has to convert before it adds.
    EXPECT_EQ(heap.eval("typeof getVariableValue('Word') + ' ' + getVariableValue('Word')"), "string 7");
    EXPECT_EQ(heap.eval("typeof getVariableValue('Tiny') + ' ' + getVariableValue('Tiny')"), "string -5");
    EXPECT_EQ(heap.eval("JSON.stringify(getVariableValueEx('Tiny'))"), "{\"value\":\"-5\",\"status\":1}");
}

TEST_F(ScriptFunctions, GlobalsAreWritable)
{
    // A script can replace a built-in function by plain assignment, and later calls reach its own
    // version.
    EXPECT_EQ(heap.eval("sleep = function () { return 'mine'; }; sleep()"), "mine");
    // The length property gives the declared number of arguments; it is 0 for console.log, which
    // takes any number of them.
    EXPECT_EQ(heap.eval("console.log.length + ' ' + getVariableValue.length + ' ' + writeVariableValue.length"),
              "0 1 2");
}

}  // namespace
