// The FRAM functions against an in-memory chip speaking the same SMBus
// byte protocol, and the real device path for its failure handling.
#include "FramChip.h"
#include "ScriptHeap.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs script calls and C functions that read and write FRAM cells, then compares returned values,
// bytes left in the simulated chip, logged transfers and error text. The fixture binds the
// functions of a fresh heap to its own FramChip, so a script call with valid arguments opens a
// port on that chip, moves its bytes and closes the port. The driver test puts an EepromDriver
// straight on a port. The device tests use no chip: they point GATEWAY_ROOT at a temporary
// directory and unset it at the end, since the environment belongs to the whole process.
class FramScript : public ::testing::Test {
protected:
    FramScript() { rule::registerFramFunctions(heap.context(), chip); }

    // Widens the bytes to int so they compare with plain number lists and print as numbers on
    // failure. The range must stay inside the 64 KiB array, as nothing is checked here.
    std::vector<int> bytesAt(int address, int count) const
    {
        return std::vector<int>(chip.memory.begin() + address, chip.memory.begin() + address + count);
    }

    // Declared before the heap, so it is destroyed after it: the functions registered in the heap
    // are bound to this chip.
    FramChip chip;
    TestHeap heap;
};

TEST_F(FramScript, TypedCellsStoreLittleEndianAndReadBack)
{
    struct Case {
        const char* write;
        const char* read;
        const char* value;
        int address;
        std::vector<int> bytes;
    };
    // Address is area start plus index times cell size: int 3 is at 0x2400 + 3 * 4 = 0x240C. A
    // string's cell size is its length plus the NUL, so 'abc' at index 2 starts at 0x4000 + 2 * 4.
    // Int and long long values saturate and drop fractions, and NaN becomes 0, while bytes and
    // shorts wrap: 300 - 256 = 44, 40000 - 65536 = -25536.
    const Case cases[] = {
        {"write_fram_int(3, -2)", "read_fram_int(3)", "-2", 0x240C, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"write_fram_int(255, 2.9e9)", "read_fram_int(255)", "2147483647", 0x27FC, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"write_fram_float(0, 0.1)", "read_fram_float(0)", "0.10000000149011612", 0x2800, {0xCD, 0xCC, 0xCC, 0x3D}},
        {"write_fram_double(1, 1.5)", "read_fram_double(1)", "1.5", 0x2C08, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"write_fram_byte(0, 300)", "read_fram_byte(0)", "44", 0x3000, {44}},
        {"write_fram_byte(2047, -1)", "read_fram_byte(2047)", "255", 0x37FF, {0xFF}},
        {"write_fram_short(0, 40000)", "read_fram_short(0)", "-25536", 0x3800, {0x40, 0x9C}},
        {"write_fram_longlong(1, -Math.pow(2, 40) - 0.5)", "read_fram_longlong(1)", "-1099511627776", 0x3C08,
         {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}},
        {"write_fram_longlong(2, 1e30)", "read_fram_longlong(2)", "9223372036854776000", 0x3C10,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"write_fram_longlong(3, NaN)", "read_fram_longlong(3)", "0", 0x3C18, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"write_fram_string(2, 'abc')", "read_fram_string(2, 4)", "abc", 0x4008, {'a', 'b', 'c', 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.write);
        // A non-zero background shows that zero bytes were really written, and lets the checks on
        // both neighbouring bytes catch a write that strays outside the cell.
        chip.memory.fill(0xAA);
        EXPECT_EQ(heap.eval(c.write), "undefined");
        EXPECT_EQ(bytesAt(c.address, static_cast<int>(c.bytes.size())), c.bytes);
        EXPECT_EQ(bytesAt(c.address - 1, 1), std::vector<int>{0xAA});
        EXPECT_EQ(bytesAt(c.address + static_cast<int>(c.bytes.size()), 1), std::vector<int>{0xAA});
        EXPECT_EQ(heap.eval(c.read), c.value);
    }
}

TEST_F(FramScript, BusTransfersOfOneWriteAndOneRead)
{
    EXPECT_EQ(heap.eval("write_fram_short(1, 0x1234)"), "undefined");
    // Per byte: address high, address low, data; then a ready probe.
    EXPECT_EQ(chip.log, (std::vector<std::string>{"W 38 02 34", "Q 00", "W 38 03 12", "Q 00"}));
    chip.log.clear();
    EXPECT_EQ(heap.eval("read_fram_short(1)"), "4660");
    // The address is sent again for every byte; the read does not rely on the chip advancing its
    // pointer.
    EXPECT_EQ(chip.log, (std::vector<std::string>{"W 38 02", "R", "W 38 03", "R"}));
    EXPECT_EQ(chip.opens, 2);
    EXPECT_EQ(chip.closes, 2);

    // A busy chip gets at most five probes per byte.
    chip.log.clear();
    chip.busyProbes = 100;
    EXPECT_EQ(heap.eval("write_fram_byte(0, 1)"), "undefined");
    // One write plus five unanswered probes. The data byte is stored all the same, and the script
    // sees no error.
    EXPECT_EQ(chip.log.size(), 6u);
    EXPECT_EQ(chip.memory[0x3000], 1);
}

TEST_F(FramScript, Strings)
{
    // Only the four letters are copied, without a NUL, so the requested length alone has to end
    // the text.
    const char stored[] = "wxyz";
    std::copy(stored, stored + 4, chip.memory.begin() + 0x4000);
    EXPECT_EQ(heap.eval("read_fram_string(0, 4)"), "wxyz");
    EXPECT_EQ(heap.eval("read_fram_string(0, 0)"), "");
    // With 'hi' the cell size is 3, so index 2 is 0x4006, just past the four letters at 0x4000.
    EXPECT_EQ(heap.eval("write_fram_string(2, 'hi'); read_fram_string(2, 3) + '|' + read_fram_string(0, 4)"),
              "hi|wxyz");
    // Slots of different lengths overlap: "abcdef" at index 1 covers 0x4007..0x400D.
    EXPECT_EQ(heap.eval("write_fram_string(1, 'abcdef'); read_fram_string(2, 3)"), "hab");
    // Text up to its first NUL character.
    EXPECT_EQ(heap.eval("write_fram_string(0, 'ab\\u0000cd'); read_fram_string(0, 3)"), "ab");
    EXPECT_EQ(heap.eval("write_fram_string(0, '\\u00e9'); read_fram_string(0, 3)"), "\xC3\xA9");
    // The last slot that fits ends at 0xFFFF.
    chip.memory[0xFFFF] = 0xAA;
    // 12287 * 4 = 0xBFFC, which puts the slot at 0xFFFC; index 12288 would start at 0x10000, past
    // the last address.
    EXPECT_EQ(heap.eval("write_fram_string(12287, 'xyz'); read_fram_string(12287, 4)"), "xyz");
    EXPECT_EQ(bytesAt(0xFFFC, 4), (std::vector<int>{'x', 'y', 'z', 0}));
}

TEST_F(FramScript, BadArgumentsTouchNothing)
{
    // Values are not coerced: numeric strings, null and booleans are refused where a number is
    // expected.
    const char* typeErrors[] = {"write_fram_int(0, '5')", "write_fram_string(0, 5)", "read_fram_int('1')",
                                "write_fram_double(0, null)", "read_fram_string(0, '4')", "write_fram_byte(true, 1)"};
    // Mostly the first index past an area, or a negative one: 256 ints of 4 bytes fill 0x2400 to
    // 0x27FF, and int 256 would land on float 0. The last case has a product too large for 32
    // bits.
    const char* rangeErrors[] = {"write_fram_int(256, 1)",         "read_fram_byte(-1)",
                                 "write_fram_double(128, 1)",      "read_fram_short(512)",
                                 "write_fram_longlong(-1, 1)",     "read_fram_float(1e12)",
                                 "write_fram_string(12288, 'abc')", "write_fram_string(-1, 'a')",
                                 "read_fram_string(0, -1)",        "read_fram_string(1, 49152)",
                                 "read_fram_string(2147483647, 2147483647)"};
    for (const char* call : typeErrors)
        EXPECT_EQ(heap.eval(std::string("try { ") + call + "; 'no' } catch (e) { e.name }"), "TypeError") << call;
    for (const char* call : rangeErrors)
        EXPECT_EQ(heap.eval(std::string("try { ") + call + "; 'no' } catch (e) { e.name }"), "RangeError") << call;
    // Arguments are checked before the port is opened, so a refused call causes no bus traffic.
    EXPECT_EQ(chip.opens, 0);
    EXPECT_TRUE(chip.log.empty());
}

TEST_F(FramScript, DeviceFailures)
{
    // The third transfer (the second byte's address) fails: the first byte
    // stays written, the rest is not attempted.
    chip.transfersBeforeFailure = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(heap.eval("write_fram_int(0, 0x01020304)"), "undefined");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error i2c_write_3b: Input/output error\n");
    // Only the low byte, 4, arrived before the failure: a multi-byte write is not atomic and can
    // leave a mixed value in the cell.
    EXPECT_EQ(bytesAt(0x2400, 4), (std::vector<int>{4, 0, 0, 0}));
    EXPECT_EQ(chip.closes, chip.opens);

    // The address write is answered and the read after it fails, so the script gets undefined
    // rather than a partial number.
    chip.transfersBeforeFailure = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(heap.eval("read_fram_int(0)"), "undefined");
    ::testing::internal::GetCapturedStderr();

    chip.transfersBeforeFailure = -1;
    chip.openFails = true;
    EXPECT_EQ(heap.eval("read_fram_double(0)"), "undefined");
    EXPECT_EQ(heap.eval("read_fram_string(0, 4)"), "undefined");
}

TEST(EepromDriver, OneByteAddressesAndUnknownTypes)
{
    FramChip chip;
    auto port = chip.open();
    rule::EepromDriver oneByte(*port, EEPROM_TYPE_8BIT_ADDR);
    chip.memory[0x34] = 9;
    // Only the low address byte, 0x34, is sent. The chip takes the two bytes as a 16-bit address
    // and stores nothing, so the 9 at 0x34 survives for the next read.
    EXPECT_EQ(oneByte.writeByte(0x1234, 7), 0);
    EXPECT_EQ(oneByte.readByte(0x34), 9);
    // The previous read advanced the pointer to 0x35, which still holds 0.
    EXPECT_EQ(oneByte.readCurrentByte(), 0);
    EXPECT_EQ(chip.log, (std::vector<std::string>{"W 34 07", "W 34", "R", "R"}));

    rule::EepromDriver unknown(*port, 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(unknown.readByte(1), -1);
    EXPECT_EQ(unknown.writeByte(1, 1), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERR: unknown eeprom type\nERR: unknown eeprom type\n");

    // The argument is the number of probes: zero fails even on a ready chip. Below, two probes use
    // up both busy answers, and the next one succeeds.
    EXPECT_EQ(oneByte.waitReady(0), -1);
    chip.busyProbes = 2;
    EXPECT_EQ(oneByte.waitReady(2), -1);
    EXPECT_EQ(oneByte.waitReady(1), 0);
}

// The real i2c-dev path, looked up below GATEWAY_ROOT: absent, or a file
// that is no I2C adapter.
TEST(FramDevice, UnusableDeviceFailsEveryCall)
{
    testsupport::TempDir root;
    ASSERT_EQ(setenv("GATEWAY_ROOT", root.path().c_str(), 1), 0);
    struct Case {
        const char* what;
        bool createFile;
        const char* openError;
    };
    // Order matters: the file created for the second case stays in the directory, so the absent
    // case has to run first.
    const Case cases[] = {{"absent", false, "No such file or directory"},
                          {"not an adapter", true, "Inappropriate ioctl for device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.createFile)
            root.write("dev/i2c-2", "");
        std::string openLine = std::string("Error eeprom_open: ") + c.openError + "\n";
        unsigned char buffer[4] = {1, 2, 3, 4};

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fram_read(0x2400, buffer, sizeof buffer), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), openLine);

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fram_write(0x2400, buffer, sizeof buffer), -1);
        EXPECT_EQ(write_int_to_fram(0, 5), -1);
        // A failed read returns 0, the same as a stored zero; only the error line tells them
        // apart.
        EXPECT_EQ(read_int_from_fram(0), 0);
        std::string writeLines = openLine + "Failed to open FRAM device: " + c.openError + "\n";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), writeLines + writeLines + openLine);

        // No chip is registered here, so the script function takes the real device path and prints
        // the same two lines as the C call.
        TestHeap heap;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(heap.eval("write_fram_double(0, 1.5)"), "undefined");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), writeLines);
    }
    unsetenv("GATEWAY_ROOT");
}

TEST(FramDevice, TypedFunctionsRejectCellsOutsideTheirArea)
{
    testsupport::TempDir root;
    ASSERT_EQ(setenv("GATEWAY_ROOT", root.path().c_str(), 1), 0);
    char buffer[4] = {};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write_int_to_fram(256, 1), -1);
    EXPECT_EQ(write_byte_to_fram(-1, 1), -1);
    // From 0x4000 to 0xFFFF there are 0xC000 bytes, so 0xC001 is one too many even at index 0.
    EXPECT_EQ(write_string_to_fram(0, "abc", 0xC001), -1);
    EXPECT_EQ(read_string_from_fram(16384, buffer, 4), -1);
    // Rejected before the device is opened: nothing printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    unsetenv("GATEWAY_ROOT");
}

}  // namespace
