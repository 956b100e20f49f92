/*
 * Turns each read or write into a request of unit address plus PDU in request_, lets the back
 * end's exchange() carry it, and checks the answer in received_ before any data reaches the
 * caller. The public methods choose the function code and hand over to shared helpers, which run
 * begin(), then putWord() for the fields, then transact(), then their own check of the answer's
 * shape. Both buffers are members that the next request overwrites, so one object carries one
 * request at a time.
 */
#include "PduContext.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>

int PduContext::fail(int error)
{
    errno = error;
    return -1;
}

int PduContext::readBits(int address, int count, uint8_t* dest)
{
    return readBitsOf(MODBUS_FC_READ_COILS, address, count, dest);
}

int PduContext::readInputBits(int address, int count, uint8_t* dest)
{
    return readBitsOf(MODBUS_FC_READ_DISCRETE_INPUTS, address, count, dest);
}

int PduContext::readRegisters(int address, int count, uint16_t* dest)
{
    return readRegistersOf(MODBUS_FC_READ_HOLDING_REGISTERS, address, count, dest);
}

int PduContext::readInputRegisters(int address, int count, uint16_t* dest)
{
    return readRegistersOf(MODBUS_FC_READ_INPUT_REGISTERS, address, count, dest);
}

int PduContext::writeBit(int address, int status)
{
    // Modbus codes a coil that is on as 0xFF00 and one that is off as 0x0000; any nonzero status
    // counts as on.
    return writeSingle(MODBUS_FC_WRITE_SINGLE_COIL, address, status ? 0xFF00 : 0);
}

int PduContext::writeRegister(int address, uint16_t value)
{
    return writeSingle(MODBUS_FC_WRITE_SINGLE_REGISTER, address, value);
}

int PduContext::writeBits(int address, int count, const uint8_t* src)
{
    if (count < 1 || count > MODBUS_MAX_WRITE_BITS)
        return fail(EMBMDATA);
    begin(MODBUS_FC_WRITE_MULTIPLE_COILS);
    putWord(address);
    putWord(count);
    // The byte count rounds up, so 9 coils take (9 + 7) / 8 = 2 bytes. The limit checked above
    // keeps it within one byte.
    request_.push_back(static_cast<uint8_t>((count + 7) / 8));
    for (int i = 0; i < count; i += 8) {
        uint8_t packed = 0;
        // The first coil of each group of eight goes to bit 0. The test against count stops the
        // read at the end of src and leaves the unused high bits of the last byte zero.
        for (int bit = 0; bit < 8 && i + bit < count; ++bit)
            packed |= static_cast<uint8_t>((src[i + bit] ? 1 : 0) << bit);
        request_.push_back(packed);
    }
    return writeMultiple(count);
}

int PduContext::writeRegisters(int address, int count, const uint16_t* src)
{
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS)
        return fail(EMBMDATA);
    begin(MODBUS_FC_WRITE_MULTIPLE_REGISTERS);
    putWord(address);
    putWord(count);
    request_.push_back(static_cast<uint8_t>(count * 2));
    for (int i = 0; i < count; ++i)
        putWord(src[i]);
    return writeMultiple(count);
}

int PduContext::readBitsOf(uint8_t function, int address, int count, uint8_t* dest)
{
    if (count < 1 || count > MODBUS_MAX_READ_BITS)
        return fail(EMBMDATA);
    begin(function);
    putWord(address);
    putWord(count);
    if (transact() < 0)
        return -1;
    const size_t bytes = static_cast<size_t>((count + 7) / 8);
    // The size is compared first, so answer(1) is not read from a PDU that holds a function code
    // alone. For 9 bits the PDU must be 4 bytes: function, byte count 2 and two data bytes.
    if (answerSize() != 2 + bytes || answer(1) != bytes)
        return fail(EMBBADDATA);
    // dest is written only from here on, so a failed request leaves it untouched. Bit 8, for
    // example, is bit 0 of answer(3).
    for (int i = 0; i < count; ++i)
        dest[i] = (answer(2 + static_cast<size_t>(i / 8)) >> (i % 8)) & 1;
    return count;
}

int PduContext::readRegistersOf(uint8_t function, int address, int count, uint16_t* dest)
{
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
        return fail(EMBMDATA);
    begin(function);
    putWord(address);
    putWord(count);
    if (transact() < 0)
        return -1;
    const size_t bytes = static_cast<size_t>(count) * 2;
    if (answerSize() != 2 + bytes || answer(1) != bytes)
        return fail(EMBBADDATA);
    // Registers travel high byte first: 0x12, 0x34 becomes 0x1234.
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
        dest[i] = static_cast<uint16_t>(answer(2 + 2 * i) << 8 | answer(3 + 2 * i));
    return count;
}

// Functions 5 and 6 answer with an echo of the request.
int PduContext::writeSingle(uint8_t function, int address, int value)
{
    begin(function);
    putWord(address);
    putWord(value);
    if (transact() < 0)
        return -1;
    if (received_ != request_)
        return fail(EMBBADDATA);
    return 1;
}

// Functions 15 and 16 answer with the address and the count.
int PduContext::writeMultiple(int count)
{
    if (transact() < 0)
        return -1;
    constexpr size_t kEcho = 1 + 5;  // unit, function, address, count
    // The size test must come first: it bounds the comparison to 6 bytes, which each request built
    // by the two callers has.
    if (received_.size() != kEcho || !std::equal(received_.begin(), received_.end(), request_.begin()))
        return fail(EMBBADDATA);
    return count;
}

void PduContext::begin(uint8_t function)
{
    request_.clear();
    request_.push_back(static_cast<uint8_t>(unit_));
    request_.push_back(function);
}

void PduContext::putWord(int value)
{
    // Big-endian, as Modbus requires: 10 goes out as 0x00, 0x0A. Only the low 16 bits of value are
    // sent.
    request_.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    request_.push_back(static_cast<uint8_t>(value & 0xFF));
}

int PduContext::transact()
{
    if (exchange(request_, received_) < 0)
        return -1;
    // The unit is checked before the function, so an exception from another slave is reported as
    // EMBBADSLAVE and not as this slave's refusal.
    if (received_[0] != request_[0])
        return fail(EMBBADSLAVE);
    const uint8_t function = request_[1];
    // An exception repeats the function with its top bit set (3 becomes 0x83), followed by one
    // code byte.
    if (answer(0) == (function | 0x80)) {
        if (answerSize() != 2)
            return fail(EMBBADDATA);
        const int code = answer(1);
        // Code 2 becomes MODBUS_ENOBASE + 2, which is EMBXILADD. Code 0 and codes from
        // MODBUS_EXCEPTION_MAX up have no number of their own and give EMBBADEXC.
        return fail(code > 0 && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC);
    }
    if (answer(0) != function)
        return fail(EMBBADDATA);
    return 0;
}
