// The byte-range layer (the device opened for each call) and the exported
// typed cells on the FRAM device.
#include "rule/Fram.h"

#include "FramCells.h"

#include <cstdio>

namespace rule {

namespace {

constexpr int kReadyProbes = 5;

// The sum is made in unsigned arithmetic and cut to the low 16 bits, so a range that runs past the
// top goes on at the bottom: address 0xFFFF with k = 1 gives 0x10000, which becomes 0.
std::uint16_t memoryAddress(long address, unsigned long k)
{
    return static_cast<std::uint16_t>((static_cast<unsigned long>(address) + k) & 0xFFFF);
}

}  // namespace

// Returns `count`, or -1 when the device cannot be opened or a byte cannot be read. After a
// failure midway, the bytes read so far are already in `buffer`. A count of 0 still opens the
// device, then returns 0.
long framRead(FramBus& bus, long address, void* buffer, unsigned long count)
{
    std::unique_ptr<SmbusPort> port = bus.open();
    if (!port)
        return -1;
    EepromDriver driver(*port, EEPROM_TYPE_16BIT_ADDR);
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (unsigned long k = 0; k < count; ++k) {
        // Kept as an int so that a negative error stays distinct from the data byte 0xFF, which
        // arrives as 255.
        int value = driver.readByte(memoryAddress(address, k));
        if (value < 0)
            return -1;
        bytes[k] = static_cast<unsigned char>(value);
    }
    return static_cast<long>(count);
}

// Writes in ascending order and stops at the first failing byte with -1; bytes before it are not
// rolled back, so a multi-byte value can be left half new, half old.
long framWrite(FramBus& bus, long address, const void* data, unsigned long count)
{
    std::unique_ptr<SmbusPort> port = bus.open();
    if (!port) {
        std::perror("Failed to open FRAM device");
        return -1;
    }
    EepromDriver driver(*port, EEPROM_TYPE_16BIT_ADDR);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (unsigned long k = 0; k < count; ++k) {
        if (driver.writeByte(memoryAddress(address, k), bytes[k]) < 0)
            return -1;
        // The memory may still be busy with the byte; the next transfer
        // would otherwise be lost.
        driver.waitReady(kReadyProbes);
    }
    return static_cast<long>(count);
}

}  // namespace rule

using namespace rule;

long fram_read(long address, void* buffer, unsigned long count)
{
    return framRead(framDevice(), address, buffer, count);
}

long fram_write(long address, const void* data, unsigned long count)
{
    return framWrite(framDevice(), address, data, count);
}

int fram_init()
{
    return eeprom_init();
}

int fram_fini()
{
    return eeprom_fini();
}

namespace {

// A failed read gives T{} even if `value` was partly filled, so callers cannot tell a stored zero
// from a failure. T appears in no parameter, so each caller must name it.
template <class T>
T readOrZero(const FramArea& area, int index)
{
    T value{};
    return readCell(framDevice(), area, index, value) ? value : T{};
}

}  // namespace

int read_int_from_fram(int index)
{
    return readOrZero<int>(kIntArea, index);
}

long write_int_to_fram(int index, int value)
{
    return writeCell(framDevice(), kIntArea, index, value);
}

float read_float_from_fram(int index)
{
    return readOrZero<float>(kFloatArea, index);
}

long write_float_to_fram(int index, float value)
{
    return writeCell(framDevice(), kFloatArea, index, value);
}

double read_double_from_fram(int index)
{
    return readOrZero<double>(kDoubleArea, index);
}

long write_double_to_fram(int index, double value)
{
    return writeCell(framDevice(), kDoubleArea, index, value);
}

unsigned char read_byte_from_fram(int index)
{
    return readOrZero<unsigned char>(kByteArea, index);
}

long write_byte_to_fram(int index, unsigned char value)
{
    return writeCell(framDevice(), kByteArea, index, value);
}

short read_short_from_fram(int index)
{
    return readOrZero<short>(kShortArea, index);
}

long write_short_to_fram(int index, short value)
{
    return writeCell(framDevice(), kShortArea, index, value);
}

long long read_longlong_from_fram(int index)
{
    return readOrZero<long long>(kLongLongArea, index);
}

long write_longlong_to_fram(int index, long long value)
{
    return writeCell(framDevice(), kLongLongArea, index, value);
}

// Copies exactly `length` bytes and adds no NUL. A negative slot address returns -1 before the
// device is opened.
long read_string_from_fram(int index, char* buffer, unsigned long length)
{
    long address = stringSlotAddress(index, length);
    return address < 0 ? -1 : framRead(framDevice(), address, buffer, length);
}

// `text` must have `length` readable bytes, since the copy does not stop at a NUL: "abc" with
// length 16 reads 16 bytes, not four.
long write_string_to_fram(int index, const char* text, unsigned long length)
{
    long address = stringSlotAddress(index, length);
    return address < 0 ? -1 : framWrite(framDevice(), address, text, length);
}
