// The typed areas of the FRAM and the byte order of their cells.
#pragma once

#include "rule/Fram.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace rule {

struct FramArea {
    long base;
    long stride;
    long cells;
};

constexpr FramArea kIntArea{0x2400, 4, 256};
constexpr FramArea kFloatArea{0x2800, 4, 256};
constexpr FramArea kDoubleArea{0x2C00, 8, 128};
constexpr FramArea kByteArea{0x3000, 1, 2048};
constexpr FramArea kShortArea{0x3800, 2, 512};
constexpr FramArea kLongLongArea{0x3C00, 8, 128};
constexpr long kStringBase = 0x4000;
constexpr long kMemoryEnd = 0x10000;

// The address of cell `index`, or -1 when the cell lies outside its area:
// a cell never reaches into the next area.
inline long cellAddress(const FramArea& area, long index)
{
    return index >= 0 && index < area.cells ? area.base + area.stride * index : -1;
}

// The address of string slot `index` of `length` bytes, or -1 when the
// slot does not fit between the string base and the end of the memory.
inline long stringSlotAddress(long index, unsigned long length)
{
    if (index < 0 || length > static_cast<unsigned long>(kMemoryEnd - kStringBase))
        return -1;
    long slot = static_cast<long>(length);
    if (slot != 0 && index > (kMemoryEnd - kStringBase) / slot)
        return -1;
    long address = kStringBase + index * slot;
    return address + slot <= kMemoryEnd ? address : -1;
}

// The unsigned integer of a cell's width.
template <std::size_t Size>
using CellBits = std::conditional_t<
    Size == 1, std::uint8_t,
    std::conditional_t<Size == 2, std::uint16_t, std::conditional_t<Size == 4, std::uint32_t, std::uint64_t>>>;

// A value's bytes, least significant first (two's complement, IEEE 754).
template <class T>
void encodeCell(T value, unsigned char* bytes)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "cell width");
    CellBits<sizeof(T)> bits;
    std::memcpy(&bits, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
}

template <class T>
T decodeCell(const unsigned char* bytes)
{
    CellBits<sizeof(T)> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits = static_cast<CellBits<sizeof(T)>>(bits | CellBits<sizeof(T)>(bytes[i]) << (8 * i));
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Cell `index` of `area` into `value`; false when it lies outside the area
// or cannot be read.
template <class T>
bool readCell(FramBus& bus, const FramArea& area, long index, T& value)
{
    long address = cellAddress(area, index);
    unsigned char bytes[sizeof(T)] = {};
    if (address < 0 || framRead(bus, address, bytes, sizeof bytes) != static_cast<long>(sizeof bytes))
        return false;
    value = decodeCell<T>(bytes);
    return true;
}

// Bytes written, or -1.
template <class T>
long writeCell(FramBus& bus, const FramArea& area, long index, T value)
{
    long address = cellAddress(area, index);
    if (address < 0)
        return -1;
    unsigned char bytes[sizeof(T)];
    encodeCell(value, bytes);
    return framWrite(bus, address, bytes, sizeof bytes);
}

}  // namespace rule
