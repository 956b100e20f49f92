// The D-Bus variable service, called by a real GIO client through a private
// dbus-daemon. The service runs in this process on a thread of its own; each
// test process gets its own bus, variables and service.
#include "IpcServiceClient.h"

#include "ZQ_IPC_Service.h"
#include "tagstore/ScaledVariables.h"
#include "tagstore/TagStore.h"
#include "testsupport/Support.h"
#include "testsupport/VariableServiceHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

using Poco::Dynamic::Var;

namespace {

// A driver item that records what it is asked to write.
class RecordingItem : public IOEvent {
public:
    // `accept` is the answer to each write; the value is recorded either way, so a refused write
    // can be told from one that never arrived.
    explicit RecordingItem(bool accept) : accept_(accept) {}
    bool read(Var&) override { return false; }
    bool write(const Var& value) override
    {
        // Writes come from the service's thread while the test thread looks at the list, so both
        // sides take the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back(value);
        return accept_;
    }
    std::vector<Var> written()
    {
        // Returns a copy made under the lock, which the test can examine while the service goes
        // on.
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

private:
    bool accept_;
    std::mutex mutex_;
    std::vector<Var> written_;
};

// A variable whose reading and writing raise errors, as a scaled variable
// does whose reference holds no usable number.
class FailingVariable : public AbstractVariable {
public:
    void setValue(Var&, unsigned short&) override {}
    // Throws inside the service's call handling. The tests expect a reply with result 0, not a
    // lost call or a dead service.
    void getValue(Var&, unsigned short&) override { throw std::runtime_error("no usable reference value"); }
    bool readItem(Var&) override { return false; }
    bool writeItem(Var) override { throw std::runtime_error("no usable reference value"); }
    void adpaterIOEvent(IOEvent*) override {}
    // This type and the access below still show up in the failed reply: {"0", 2, 6, 0, 0}.
    _VAR_TYPE getDataType() override { return 6; }
    _Data_ACCESS getAccess() override { return 2; }
};

// File scope keeps the items alive for as long as the registered variables may use them.
// readOnlyItem would accept a write, so a refusal of W_ReadOnlyBound has to come from the
// variable's access and not from the item.
RecordingItem acceptingItem(true);
RecordingItem refusingItem(false);
RecordingItem readOnlyItem(true);

// 8 MiB. One such text fits in a message in either direction, while five in one reply, 40 MiB, are
// expected to exceed the limit.
const std::string kBigText(8 * 1024 * 1024, 'x');
// The byte 0xff never occurs in valid UTF-8, and D-Bus strings must be valid UTF-8.
const std::string kInvalidUtf8Name = "Bad\xff";

void add(const char* name, unsigned short kind, unsigned short type, unsigned short access, const char* text)
{
    // A refused registration is taken as a name used twice and stops the setup, because two tests
    // would otherwise share one variable.
    if (!addVariable(CreateVariable(kind, type, access, text), name))
        throw std::logic_error(std::string("duplicate test variable ") + name);
}

// A memory variable holding `value` as given, whatever its data type.
void addHolding(const char* name, unsigned short type, Var value)
{
    // Created with an empty text and then given the value through setValue, which skips the
    // parsing of a text. This is how a variable of type 12 comes to hold the number 42. setValue
    // takes its arguments by non-const reference, hence the named quality.
    AbstractVariable* variable = CreateVariable(1, type, 2, "");
    unsigned short quality = QUALITY_GOOD;
    variable->setValue(value, quality);
    if (!addVariable(variable, name))
        throw std::logic_error(std::string("duplicate test variable ") + name);
}

void addBound(const char* name, unsigned short access, IOEvent* item)
{
    // Kind 0 starts out holding 3 with quality 0. A write the item accepts changes both, and a
    // refused one leaves both, which the bound item test relies on.
    AbstractVariable* variable = CreateVariable(0, 6, access, "3");
    variable->adpaterIOEvent(item);
    addVariable(variable, name);
}

void addScaled(const char* name, const char* reference)
{
    ScaleVariable* scaled = CreateScaleVariable(reference, 0, 2);
    // The two ranges differ by a factor of ten: 30 written to the scaled variable arrives as 3 in
    // its reference.
    scaled->setScaling(0, 10, 0, 100);
    addVariable(scaled, name);
}

// The registry is filled before the service starts and not changed while it
// runs, as in the runtime.
void registerTestVariables()
{
    // Start from an empty registry, so that a name left from elsewhere cannot collide with the
    // ones below.
    removeAllVariable();
    add("BoolOn", 1, 1, 2, "1");
    add("BoolOff", 1, 1, 2, "0");
    // An empty value in a variable of type 1 is expected to read as "0", with result 1.
    addHolding("BoolEmpty", 1, Var());
    add("Int8", 1, 2, 2, "-1");
    add("Int8Min", 1, 2, 2, "-128");
    // 300 does not fit into eight bits and reads back as 300 - 256 = 44.
    add("UInt8", 1, 3, 2, "300");
    add("Int16Min", 1, 4, 2, "-32768");
    add("UInt16Max", 1, 5, 2, "65535");
    add("Int32Min", 1, 6, 2, "-2147483648");
    add("UInt32Max", 1, 7, 2, "4294967295");
    add("Int64Min", 1, 8, 2, "-9223372036854775808");
    add("Int64Max", 1, 8, 2, "9223372036854775807");
    add("UInt64Max", 1, 9, 2, "18446744073709551615");
    add("Float", 1, 10, 0, "1.5");
    add("Double", 1, 11, 1, "0.1");
    addHolding("String", 12, std::string("hello w\xc3\xb6rld"));
    addHolding("StringHoldingNumber", 12, 42);
    addHolding("StringBytes", 12, std::string("\xff\xfe"));
    // The explicit length 3 keeps the NUL inside the string; without it the text would end after
    // "a".
    addHolding("StringNul", 12, std::string("a\0b", 3));
    add("Type99Empty", 1, 99, 2, "");
    addHolding("Type99Int", 99, 7);
    add("AnyUncertain", 0, 6, 2, "3");
    AbstractVariable* bad = CreateVariable(0, 6, 2, "3");
    Var ignored(5);
    unsigned short quality = QUALITY_BAD;
    // With bad quality the 5 is not taken over: the read test expects the old 3 together with
    // quality 2.
    bad->setValue(ignored, quality);
    addVariable(bad, "AnyBad");
    addVariable(new FailingVariable, "Failing");
    addHolding(kInvalidUtf8Name.c_str(), 6, 1);

    // The write tests have variables of their own, so the read tests see unchanged values in
    // whatever order the tests run. Those starting at 7 show a refused write as a 7 that is still
    // there.
    add("W_Int8", 1, 2, 2, "0");
    add("W_Int32", 1, 6, 2, "7");
    add("W_Int32Range", 1, 6, 2, "7");
    add("W_Int32Trailing", 1, 6, 2, "7");
    add("W_Int32Big", 1, 6, 2, "7");
    add("W_UInt16", 1, 5, 2, "0");
    add("W_UInt8", 1, 3, 2, "0");
    add("W_Bool", 1, 1, 2, "0");
    add("W_Float", 1, 10, 2, "0");
    add("W_Double", 1, 11, 2, "0");
    add("W_String", 1, 12, 2, "");
    add("W_BigString", 1, 12, 2, "");
    // Access 1 takes writes and, as the write test shows, can still be read. Access 0 below
    // refuses writes.
    add("W_WriteOnly", 1, 6, 1, "0");
    add("W_ReadOnlyMemory", 1, 6, 0, "1");
    addBound("W_ReadOnlyBound", 0, &readOnlyItem);
    addBound("W_Accepting", 2, &acceptingItem);
    addBound("W_Refusing", 2, &refusingItem);
    add("A_First", 1, 6, 2, "0");
    add("A_Second", 1, 6, 2, "0");
    add("A_Third", 1, 6, 2, "0");
    add("A_Only", 1, 6, 2, "0");

    // Scaled and bit variables over a read-only and over a writable variable.
    add("RO", 1, 6, 0, "5");
    // The derived variables form chains: ROScaledb1 is a bit of ROScaled, which scales RO. A write
    // to it can be refused only because of a variable two steps away.
    addVariable(CreateBitwiseVariable("RO", 0), "ROb0");
    addScaled("ROScaled", "RO");
    addVariable(CreateBitwiseVariable("ROScaled", 1), "ROScaledb1");
    add("RW", 1, 6, 2, "5");
    addVariable(CreateBitwiseVariable("RW", 1), "RWb1");
    addScaled("RWScaled", "RW");
    addVariable(CreateBitwiseVariable("RWScaled", 1), "RWScaledb1");

    // Signed references of bit variables, as the project defaults make them.
    add("I8", 1, 2, 2, "-1");
    // With -1 all bits are set, so clearing bit 3 subtracts 8 and gives -9 in any signed width.
    addVariable(CreateBitwiseVariable("I8", 3), "I8b3");
    add("I32", 1, 6, 2, "-1");
    addVariable(CreateBitwiseVariable("I32", 3), "I32b3");
    add("I64", 1, 8, 2, "-1");
    addVariable(CreateBitwiseVariable("I64", 3), "I64b3");
}

// The service over the variables above, with the GIO client connected to its bus.
class ServiceEnvironment : public testsupport::VariableServiceEnvironment {
public:
    // The base class receives two functions: one that fills the registry and one that tells
    // whether the service's bus name is owned.
    ServiceEnvironment()
        : VariableServiceEnvironment(registerTestVariables, [] { return ipctest::serviceHasName(); })
    {
    }

    void SetUp() override
    {
        // Before the service thread has started its loop a quit request
        // must do nothing, and the service must still come up afterwards.
        quitVariableService();
        VariableServiceEnvironment::SetUp();
    }

protected:
    // The client uses the address of the private bus directly, so its connection is separate from
    // the one the service opens.
    void serviceStarted() override { ipctest::connectClient(bus().address()); }
    void serviceStopped() override { ipctest::disconnectClient(); }
};

// The initialiser registers the environment before main runs, and GoogleTest then owns and deletes
// it. The variable exists just to make that call happen.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

using ipctest::ReadReply;

TEST(IpcServiceRead, ValuesByDataType)
{
    struct Case {
        const char* name;
        ReadReply expected;
    };
    // The expected fields are value, access, type, quality and result. An unknown name gives "0"
    // and zeros throughout. A known variable whose value cannot be delivered also gives "0" and
    // result 0, but keeps its access and type, so a client can tell the two apart.
    const Case cases[] = {
        {"Unknown", {"0", 0, 0, 0, 0}},
        {"BoolOn", {"1", 2, 1, 1, 1}},
        {"BoolOff", {"0", 2, 1, 1, 1}},
        {"BoolEmpty", {"0", 2, 1, 1, 1}},
        {"Int8", {"-1", 2, 2, 1, 1}},
        {"Int8Min", {"-128", 2, 2, 1, 1}},
        {"UInt8", {"44", 2, 3, 1, 1}},
        {"Int16Min", {"-32768", 2, 4, 1, 1}},
        {"UInt16Max", {"65535", 2, 5, 1, 1}},
        {"Int32Min", {"-2147483648", 2, 6, 1, 1}},
        {"UInt32Max", {"4294967295", 2, 7, 1, 1}},
        {"Int64Min", {"-9223372036854775808", 2, 8, 1, 1}},
        {"Int64Max", {"9223372036854775807", 2, 8, 1, 1}},
        {"UInt64Max", {"18446744073709551615", 2, 9, 1, 1}},
        {"Float", {"1.5", 0, 10, 1, 1}},
        {"Double", {"0.1", 1, 11, 1, 1}},
        {"String", {"hello w\xc3\xb6rld", 2, 12, 1, 1}},
        // A string variable must hold a string.
        {"StringHoldingNumber", {"0", 2, 12, 1, 0}},
        // Texts that D-Bus cannot carry are failed reads, not crashes.
        {"StringBytes", {"0", 2, 12, 1, 0}},
        {"StringNul", {"0", 2, 12, 1, 0}},
        {"Type99Empty", {"0", 2, 99, 1, 0}},
        {"Type99Int", {"7", 2, 99, 1, 1}},
        {"AnyUncertain", {"3", 2, 6, 0, 1}},
        {"AnyBad", {"3", 2, 6, 2, 1}},
        {"Failing", {"0", 2, 6, 0, 0}},
    };
    // Collected while the single reads run, so the array call is held to exactly the same replies.
    std::vector<std::string> names;
    std::vector<ReadReply> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ipctest::readVariant(c.name), c.expected);
        names.push_back(c.name);
        expected.push_back(c.expected);
    }
    // The same replies in one array, in both orders: each name's reply
    // whatever was read before it.
    EXPECT_EQ(ipctest::readVariantArray(names), expected);
    std::reverse(names.begin(), names.end());
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(ipctest::readVariantArray(names), expected);
}

TEST(IpcServiceRead, ArrayKeepsIndexesAndHandlesEmptyInput)
{
    // The unknown name and the unsendable text stand between or after good ones; their failed
    // replies must keep their places and not shift the others.
    std::vector<ReadReply> replies = ipctest::readVariantArray({"BoolOn", "Unknown", "Int8", "StringBytes"});
    std::vector<ReadReply> expected = {
        {"1", 2, 1, 1, 1}, {"0", 0, 0, 0, 0}, {"-1", 2, 2, 1, 1}, {"0", 2, 12, 1, 0}};
    EXPECT_EQ(replies, expected);
    EXPECT_TRUE(ipctest::readVariantArray({}).empty());
}

TEST(IpcServiceWrite, TextsParsedByDataType)
{
    struct Case {
        const char* name;
        const char* text;
        unsigned char result;
        const char* readBack;
    };
    // Parsing skips leading blanks and stops at the first unusable character, so " 12xyz" gives
    // 12, while "abc" has no number and is refused. 2147483648 is one above the largest signed
    // 32-bit value and is refused too. Narrower types wrap instead: 70000 - 65536 = 4464 for 16
    // bits, and -1 becomes 255 for eight.
    const Case cases[] = {
        {"W_Int8", "-5", 1, "-5"},
        {"W_Int32", "abc", 0, "7"},
        {"W_Int32Range", "2147483648", 0, "7"},
        {"W_Int32Trailing", " 12xyz", 1, "12"},
        {"W_UInt16", "70000", 1, "4464"},
        {"W_UInt8", "-1", 1, "255"},
        {"W_Bool", "2", 1, "1"},
        {"W_Float", "2.5", 1, "2.5"},
        {"W_Double", "-0.25", 1, "-0.25"},
        {"W_String", "text \xc3\xa4", 1, "text \xc3\xa4"},
        {"W_WriteOnly", "9", 1, "9"},
        {"Unknown", "1", 0, "0"},
        {"Failing", "1", 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <- " + c.text);
        EXPECT_EQ(ipctest::writeVariant(c.name, c.text), c.result);
        // Read back after refused writes as well, to show that result 0 also means an unchanged
        // value.
        EXPECT_EQ(ipctest::readVariant(c.name).value, c.readBack);
    }
}

TEST(IpcServiceWrite, GoesThroughTheBoundItem)
{
    EXPECT_EQ(ipctest::writeVariant("W_Accepting", "9"), 1);
    // Stops the test on a wrong count, because the next line reads element 0.
    ASSERT_EQ(acceptingItem.written().size(), 1u);
    EXPECT_EQ(acceptingItem.written()[0].convert<int>(), 9);
    // The accepted write also raises the quality from 0 to 1.
    EXPECT_EQ(ipctest::readVariant("W_Accepting"), (ReadReply{"9", 2, 6, 1, 1}));

    EXPECT_EQ(ipctest::writeVariant("W_Refusing", "9"), 0);
    // The item was asked once, so the refusal is its own; the variable keeps 3 and its starting
    // quality 0.
    EXPECT_EQ(refusingItem.written().size(), 1u);
    EXPECT_EQ(ipctest::readVariant("W_Refusing"), (ReadReply{"3", 2, 6, 0, 1}));
}

TEST(IpcServiceWrite, ReadOnlyVariablesAreRefusedWhateverTheirKind)
{
    // Both the single and the array call are tried, since each must respect the access.
    for (const char* name : {"W_ReadOnlyMemory", "W_ReadOnlyBound"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ipctest::writeVariant(name, "2"), 0);
        EXPECT_EQ(ipctest::writeVariantArray({name}, {"2"}), std::vector<unsigned char>{0});
    }
    EXPECT_EQ(ipctest::readVariant("W_ReadOnlyMemory").value, "1");
    // An empty list proves that the write was stopped before it reached the item.
    EXPECT_TRUE(readOnlyItem.written().empty());
}

TEST(IpcServiceWrite, DerivedVariablesOverReadOnlyOnesAreRefused)
{
    // Writing 0 would change RO through any of the three: RO is 5, with bit 0 set, and ROScaled
    // reads 50, with bit 1 set. An unchanged 5 at the end therefore shows that nothing got
    // through.
    for (const char* name : {"ROb0", "ROScaled", "ROScaledb1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ipctest::writeVariant(name, "0"), 0);
        EXPECT_EQ(ipctest::writeVariantArray({name}, {"0"}), std::vector<unsigned char>{0});
        // Refusing the write must not affect reading.
        EXPECT_EQ(ipctest::readVariant(name).result, 1);
    }
    EXPECT_EQ(ipctest::readVariant("RO").value, "5");

    // Over a writable variable the same kinds write through.
    EXPECT_EQ(ipctest::writeVariant("RWb1", "1"), 1);
    // 5 is binary 101; setting bit 1 gives 111, which is 7.
    EXPECT_EQ(ipctest::readVariant("RW").value, "7");
    EXPECT_EQ(ipctest::writeVariantArray({"RWScaled"}, {"30"}), std::vector<unsigned char>{1});
    EXPECT_EQ(ipctest::readVariant("RW").value, "3");
    EXPECT_EQ(ipctest::writeVariant("RWScaledb1", "0"), 1);
    // RWScaled stood at 30, binary 11110. Clearing bit 1 gives 28, which scales back to 2.8 and is
    // stored as 2 in the integer variable. These steps build on each other, so their order
    // matters.
    EXPECT_EQ(ipctest::readVariant("RW").value, "2");
}

TEST(IpcServiceWrite, BitWritesKeepSignedReferencesSigned)
{
    for (const char* name : {"I8", "I32", "I64"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ipctest::writeVariant(std::string(name) + "b3", "0"), 1);
        // -1 - 8 = -9. Had the eight-bit reference been treated as unsigned, it would read 247
        // here.
        EXPECT_EQ(ipctest::readVariant(name).value, "-9");
    }
}

TEST(IpcServiceWrite, ArrayPairsNamesWithValuesByIndex)
{
    // The third name has no value: not written, result 0.
    EXPECT_EQ(ipctest::writeVariantArray({"A_First", "Unknown", "A_Third"}, {"11", "12"}),
              (std::vector<unsigned char>{1, 0, 0}));
    EXPECT_EQ(ipctest::readVariant("A_First").value, "11");
    // Still the starting 0, so the missing value was not replaced by an empty or earlier one.
    EXPECT_EQ(ipctest::readVariant("A_Third").value, "0");
    // Values beyond the names are ignored.
    EXPECT_EQ(ipctest::writeVariantArray({"A_Only"}, {"21", "22", "23"}), std::vector<unsigned char>{1});
    EXPECT_EQ(ipctest::readVariant("A_Only").value, "21");
    // A_Second was never named; the surplus values "22" and "23" must not spill into it or another
    // variable.
    EXPECT_EQ(ipctest::readVariant("A_Second").value, "0");
    // The number of results follows the names, not the values.
    EXPECT_TRUE(ipctest::writeVariantArray({}, {"1"}).empty());
}

TEST(IpcServiceWrite, MegabyteTexts)
{
    EXPECT_EQ(ipctest::writeVariant("W_BigString", kBigText), 1);
    EXPECT_EQ(ipctest::readVariant("W_BigString").value, kBigText);
    // Over eight million digits are far out of range for 32 bits. The write has to be refused like
    // any other number that is too large, leaving 7.
    EXPECT_EQ(ipctest::writeVariant("W_Int32Big", std::string(kBigText.size(), '9')), 0);
    EXPECT_EQ(ipctest::readVariant("W_Int32Big").value, "7");
}

TEST(IpcServiceRead, ReplyTooLargeForTheBusIsAnErrorAndTheServiceGoesOn)
{
    // Writes the text again, so the test does not depend on MegabyteTexts having run before it.
    ASSERT_EQ(ipctest::writeVariant("W_BigString", kBigText), 1);
    std::vector<std::string> names(5, "W_BigString");
    // callError is used because the expected answer is an error; readVariantArray would turn it
    // into an exception without a separate name.
    EXPECT_EQ(ipctest::callError("ReadVariantArray", g_variant_new("(^as)", ipctest::StringList(names).get())),
              "org.freedesktop.DBus.Error.LimitsExceeded");
    // A further call must still be answered, which shows the service survived the failed reply.
    EXPECT_EQ(ipctest::readVariant("BoolOn").result, 1);
}

TEST(IpcServiceNames, RegistryOrderWithoutNamesDBusCannotCarry)
{
    // The expectation is built from the registry itself, so new test variables need no change
    // here.
    std::vector<std::string> expected;
    for (const std::string& name : getVariableNames())
        if (name != kInvalidUtf8Name)
            expected.push_back(name);
    EXPECT_EQ(ipctest::getNames(), expected);
    // Exactly one name may be missing, the one that is not valid UTF-8.
    EXPECT_EQ(expected.size(), getVariableNames().size() - 1);
}

TEST(IpcServiceErrors, IpcErrorAlwaysFails)
{
    GError* error = nullptr;
    GVariant* reply = ipctest::call("IPC_error", nullptr, &error);
    ASSERT_EQ(reply, nullptr);
    ASSERT_NE(error, nullptr);
    // The name must be fetched before the strip below, because GIO carries it as a prefix of the
    // message and stripping removes it. The result is a separate string to free.
    gchar* remote = g_dbus_error_get_remote_error(error);
    EXPECT_STREQ(remote, "ZQ_runtime.RW.Error.SomeError");
    g_dbus_error_strip_remote_error(error);
    EXPECT_STREQ(error->message, "There was an error!");
    g_free(remote);
    g_error_free(error);
}

TEST(IpcServiceErrors, MalformedCallsGetStandardErrors)
{
    struct Case {
        const char* method;
        GVariant* parameters;
        const char* error;
    };
    // Each g_variant_new gives a floating reference that its call consumes, so a row can be sent
    // once only. The rows cover a wrong type, missing arguments, too few, too many, and an unknown
    // method.
    const Case cases[] = {
        {"ReadVariant", g_variant_new("(u)", 1u), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"ReadVariant", nullptr, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"WriteVariant", g_variant_new("(s)", "BoolOn"), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"WriteVariantArray", g_variant_new("(^as)", ipctest::StringList({"BoolOn"}).get()),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"GetNames", g_variant_new("(s)", "x"), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"NoSuchMethod", nullptr, "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(ipctest::callError(c.method, c.parameters), c.error);
    }
    // Rejected calls must not disturb the service: a correct one still works.
    EXPECT_EQ(ipctest::readVariant("BoolOn").result, 1);
}

// The published description, as another program sees it.
TEST(IpcServiceCommandLine, GdbusIntrospectAndCall)
{
    testsupport::TempDir dir;
    testsupport::ProcessOptions options;
    options.stdoutFile = dir.file("introspect.txt");
    testsupport::Process introspect({"gdbus", "introspect", "--session", "--dest", "ZQ_runtime.RW.Variable",
                                     "--object-path", "/ZQ_runtime/RW/Variable"},
                                    options);
    // Waiting for exit code 0 also makes sure the output file is complete before it is read.
    ASSERT_EQ(introspect.wait(std::chrono::seconds(60)), 0);
    // gdbus lays the arguments out over several lines; compare them with
    // the white space collapsed.
    std::string text;
    for (char c : testsupport::readFile(options.stdoutFile)) {
        // The cast is needed because isspace is undefined for negative char values.
        bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (!blank)
            text += c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    // The argument names are part of the published interface and are compared letter for letter,
    // including "accesss" and "qualitys". Searching for the text, not comparing all of it, allows
    // for the standard interfaces that gdbus prints as well.
    const std::string expected =
        "interface ZQ_runtime.RW.Variable { methods: "
        "ReadVariant(in s name, out s value, out u access, out u type, out u quality, out y result); "
        "ReadVariantArray(in as names, out as values, out au accesss, out au types, out au qualitys, "
        "out ay results); "
        "WriteVariant(in s name, in s value, out y result); "
        "WriteVariantArray(in as names, in as values, out ay results); "
        "GetNames(out as names); "
        "IPC_error(); "
        "signals: properties: };";
    EXPECT_NE(text.find(expected), std::string::npos) << text;

    options.stdoutFile = dir.file("call.txt");
    testsupport::Process call({"gdbus", "call", "--session", "--dest", "ZQ_runtime.RW.Variable", "--object-path",
                               "/ZQ_runtime/RW/Variable", "--method", "ZQ_runtime.RW.Variable.ReadVariant", "Int8"},
                              options);
    ASSERT_EQ(call.wait(std::chrono::seconds(60)), 0);
    // gdbus prints the reply tuple in GVariant text form: value -1, access 2, type 2, quality 1,
    // and the result as a byte.
    EXPECT_EQ(testsupport::readFile(options.stdoutFile), "('-1', uint32 2, uint32 2, uint32 1, byte 0x01)\n");
}

}  // namespace
