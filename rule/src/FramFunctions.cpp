// The rule script's FRAM functions. Indexes outside their typed area raise
// a RangeError instead of touching another area; a read the device fails
// gives undefined; writes give undefined whatever the device does.
#include "rule/Fram.h"

#include "FramCells.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace rule;

// The heap's FRAM bus, kept in the global stash by registerFramFunctions.
constexpr const char* kBusKey = DUK_HIDDEN_SYMBOL("fram_bus");

// The pointer is looked up on each call and the value stack is left as it was found, so argument
// positions stay valid for the caller. A stash without the entry yields a null pointer, and the
// FRAM device is used instead.
FramBus& busOf(duk_context* ctx)
{
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kBusKey);
    void* bus = duk_get_pointer(ctx, -1);
    duk_pop_2(ctx);
    return bus != nullptr ? *static_cast<FramBus*>(bus) : framDevice();
}

// The engine's error call unwinds out of the native and does not come back; the return type only
// lets callers write it as their own return statement.
duk_ret_t outOfArea(duk_context* ctx, duk_int_t index)
{
    return duk_range_error(ctx, "FRAM index %ld outside its area", static_cast<long>(index));
}

// T must be as wide as the area's stride, since readCell moves sizeof(T) bytes. The index is
// checked here first, so a false result from readCell can only mean a device failure. In the int
// area, index 255 gives 0x2400 + 4 * 255 = 0x27FC, while 256 raises the RangeError.
template <class T>
duk_ret_t readNumber(duk_context* ctx, const FramArea& area)
{
    duk_int_t index = duk_require_int(ctx, 0);
    if (cellAddress(area, index) < 0)
        return outOfArea(ctx, index);
    T value{};
    // Returning 0 means no result was pushed, which the script sees as undefined.
    if (!readCell(busOf(ctx), area, index, value))
        return 0;
    // Script numbers are doubles, so a 64-bit cell beyond 2^53 is rounded: 9007199254740993
    // arrives as 9007199254740992.
    duk_push_number(ctx, static_cast<double>(value));
    return 1;
}

// Writes the value argument, converted by `convert`, to cell `index` of
// `area`. A value that is not a number is a type error; nothing is written.
template <class T>
duk_ret_t writeNumber(duk_context* ctx, const FramArea& area, T (*convert)(duk_context*))
{
    duk_int_t index = duk_require_int(ctx, 0);
    // Checked before the area, so a bad value together with a bad index gives the TypeError. The
    // negative return code makes the engine throw it.
    if (!duk_is_number(ctx, 1))
        return DUK_RET_TYPE_ERROR;
    if (cellAddress(area, index) < 0)
        return outOfArea(ctx, index);
    writeCell(busOf(ctx), area, index, convert(ctx));
    return 0;
}

// The value argument as each area stores it. The integer cells take it
// through the engine's integer accessor (NaN 0, clamped to 32 bits,
// truncated) and keep its low bits.
std::int32_t intValue(duk_context* ctx)
{
    // For example, 3.9 is stored as 3 and 3000000000 as 2147483647.
    return duk_get_int(ctx, 1);
}

// Narrowing rounds to the nearest float, so 0.1 reads back as about 0.10000000149.
float floatValue(duk_context* ctx)
{
    return static_cast<float>(duk_get_number(ctx, 1));
}

double doubleValue(duk_context* ctx)
{
    return duk_get_number(ctx, 1);
}

// 300 is stored as 44 and -1 as 255; the cell reads back unsigned.
std::uint8_t byteValue(duk_context* ctx)
{
    return static_cast<std::uint8_t>(duk_get_int(ctx, 1) & 0xFF);
}

// Going through the unsigned type keeps the low 16 bits, which then read as signed: 40000 (0x9C40)
// becomes -25536.
std::int16_t shortValue(duk_context* ctx)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(duk_get_int(ctx, 1) & 0xFFFF));
}

// Truncated toward zero to 64 bits: NaN 0, clamped to the range.
long long longLongValue(duk_context* ctx)
{
    double value = duk_get_number(ctx, 1);
    if (std::isnan(value))
        return 0;
    // As a double this literal is 2^63, one above the largest long long, so the comparison must
    // include equality: casting 2^63 itself would be undefined behaviour.
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<long long>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

}  // namespace

duk_ret_t duk_read_int_from_fram(duk_context* ctx)
{
    return readNumber<std::int32_t>(ctx, kIntArea);
}

duk_ret_t duk_write_int_to_fram(duk_context* ctx)
{
    return writeNumber<std::int32_t>(ctx, kIntArea, intValue);
}

duk_ret_t duk_read_float_from_fram(duk_context* ctx)
{
    return readNumber<float>(ctx, kFloatArea);
}

duk_ret_t duk_write_float_to_fram(duk_context* ctx)
{
    return writeNumber<float>(ctx, kFloatArea, floatValue);
}

duk_ret_t duk_read_double_from_fram(duk_context* ctx)
{
    return readNumber<double>(ctx, kDoubleArea);
}

duk_ret_t duk_write_double_to_fram(duk_context* ctx)
{
    return writeNumber<double>(ctx, kDoubleArea, doubleValue);
}

duk_ret_t duk_read_byte_from_fram(duk_context* ctx)
{
    return readNumber<std::uint8_t>(ctx, kByteArea);
}

duk_ret_t duk_write_byte_to_fram(duk_context* ctx)
{
    return writeNumber<std::uint8_t>(ctx, kByteArea, byteValue);
}

duk_ret_t duk_read_short_from_fram(duk_context* ctx)
{
    return readNumber<std::int16_t>(ctx, kShortArea);
}

duk_ret_t duk_write_short_to_fram(duk_context* ctx)
{
    return writeNumber<std::int16_t>(ctx, kShortArea, shortValue);
}

duk_ret_t duk_read_longlong_from_fram(duk_context* ctx)
{
    return readNumber<long long>(ctx, kLongLongArea);
}

duk_ret_t duk_write_longlong_to_fram(duk_context* ctx)
{
    return writeNumber<long long>(ctx, kLongLongArea, longLongValue);
}

// The slot address depends on the length as well as the index: index 2 with length 16 is 0x4020,
// with length 4 it is 0x4008.
duk_ret_t duk_read_string_from_fram(duk_context* ctx)
{
    duk_int_t index = duk_require_int(ctx, 0);
    duk_int_t length = duk_require_int(ctx, 1);
    long address = length < 0 ? -1 : stringSlotAddress(index, static_cast<unsigned long>(length));
    if (address < 0)
        return duk_range_error(ctx, "FRAM string slot %ld of length %ld outside its area", static_cast<long>(index),
                               static_cast<long>(length));
    // The engine's own buffer: nothing to release if pushing the text fails.
    auto* bytes = static_cast<char*>(duk_push_fixed_buffer(ctx, static_cast<duk_size_t>(length)));
    if (framRead(busOf(ctx), address, bytes, static_cast<unsigned long>(length)) != length)
        return 0;
    // The text ends at the first zero byte, or after the full length when there is none. The
    // buffer stays on the value stack below the string, so its bytes remain valid during the copy.
    duk_push_lstring(ctx, bytes, strnlen(bytes, static_cast<size_t>(length)));
    return 1;
}

duk_ret_t duk_write_string_to_fram(duk_context* ctx)
{
    duk_int_t index = duk_require_int(ctx, 0);
    if (!duk_is_string(ctx, 1))
        return DUK_RET_TYPE_ERROR;
    const char* text = duk_get_string(ctx, 1);
    // The terminating zero is stored too and counts toward the slot size. "abc" at index 2 takes 4
    // bytes at 0x4008, where a read of index 2 with length 4 finds it.
    unsigned long length = std::strlen(text) + 1;
    long address = stringSlotAddress(index, length);
    if (address < 0)
        return duk_range_error(ctx, "FRAM string slot %ld of length %lu outside its area", static_cast<long>(index),
                               length);
    framWrite(busOf(ctx), address, text, length);
    return 0;
}

namespace rule {

// Registering again on the same global environment also redirects functions installed earlier,
// because they fetch the bus from the stash when called.
void registerFramFunctions(duk_context* ctx, FramBus& bus)
{
    duk_push_global_stash(ctx);
    duk_push_pointer(ctx, &bus);
    duk_put_prop_string(ctx, -2, kBusKey);
    duk_pop(ctx);

    struct Function {
        const char* name;
        duk_c_function native;
        // The engine pads missing arguments with undefined up to this count, so a write called
        // without a value reaches the type check and throws.
        duk_idx_t arguments;
    };
    const Function functions[] = {
        {"read_fram_int", duk_read_int_from_fram, 1},
        {"write_fram_int", duk_write_int_to_fram, 2},
        {"read_fram_float", duk_read_float_from_fram, 1},
        {"write_fram_float", duk_write_float_to_fram, 2},
        {"read_fram_double", duk_read_double_from_fram, 1},
        {"write_fram_double", duk_write_double_to_fram, 2},
        {"read_fram_byte", duk_read_byte_from_fram, 1},
        {"write_fram_byte", duk_write_byte_to_fram, 2},
        {"read_fram_short", duk_read_short_from_fram, 1},
        {"write_fram_short", duk_write_short_to_fram, 2},
        {"read_fram_longlong", duk_read_longlong_from_fram, 1},
        {"write_fram_longlong", duk_write_longlong_to_fram, 2},
        {"read_fram_string", duk_read_string_from_fram, 2},
        {"write_fram_string", duk_write_string_to_fram, 2},
    };
    for (const Function& f : functions) {
        duk_push_c_function(ctx, f.native, f.arguments);
        duk_put_global_string(ctx, f.name);
    }
}

}  // namespace rule

void register_fram_functions(duk_context* ctx)
{
    // The device bus is a static object, so it outlives the heap as registerFramFunctions
    // requires.
    rule::registerFramFunctions(ctx, rule::framDevice());
}
