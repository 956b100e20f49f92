#include "PduContext.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>

namespace {

using Bytes = PduContext::Bytes;

void putWord(Bytes& pdu, int value)
{
    pdu.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    pdu.push_back(static_cast<uint8_t>(value & 0xFF));
}

int word(const Bytes& pdu, size_t at)
{
    return pdu[at] << 8 | pdu[at + 1];
}

Bytes readRequest(uint8_t function, int address, int count)
{
    Bytes pdu{function};
    putWord(pdu, address);
    putWord(pdu, count);
    return pdu;
}

}  // namespace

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
    Bytes pdu{MODBUS_FC_WRITE_MULTIPLE_COILS};
    putWord(pdu, address);
    putWord(pdu, count);
    pdu.push_back(static_cast<uint8_t>((count + 7) / 8));
    for (int i = 0; i < count; i += 8) {
        uint8_t packed = 0;
        for (int bit = 0; bit < 8 && i + bit < count; ++bit)
            packed |= static_cast<uint8_t>((src[i + bit] ? 1 : 0) << bit);
        pdu.push_back(packed);
    }
    return writeMultiple(pdu, count);
}

int PduContext::writeRegisters(int address, int count, const uint16_t* src)
{
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS)
        return fail(EMBMDATA);
    Bytes pdu{MODBUS_FC_WRITE_MULTIPLE_REGISTERS};
    putWord(pdu, address);
    putWord(pdu, count);
    pdu.push_back(static_cast<uint8_t>(count * 2));
    for (int i = 0; i < count; ++i)
        putWord(pdu, src[i]);
    return writeMultiple(pdu, count);
}

int PduContext::readBitsOf(uint8_t function, int address, int count, uint8_t* dest)
{
    if (count < 1 || count > MODBUS_MAX_READ_BITS)
        return fail(EMBMDATA);
    Bytes answer;
    size_t bytes = static_cast<size_t>((count + 7) / 8);
    if (transact(readRequest(function, address, count), answer) < 0)
        return -1;
    if (answer.size() != 2 + bytes || answer[1] != bytes)
        return fail(EMBBADDATA);
    for (int i = 0; i < count; ++i)
        dest[i] = (answer[2 + i / 8] >> (i % 8)) & 1;
    return count;
}

int PduContext::readRegistersOf(uint8_t function, int address, int count, uint16_t* dest)
{
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
        return fail(EMBMDATA);
    Bytes answer;
    size_t bytes = static_cast<size_t>(count) * 2;
    if (transact(readRequest(function, address, count), answer) < 0)
        return -1;
    if (answer.size() != 2 + bytes || answer[1] != bytes)
        return fail(EMBBADDATA);
    for (int i = 0; i < count; ++i)
        dest[i] = static_cast<uint16_t>(word(answer, 2 + 2 * static_cast<size_t>(i)));
    return count;
}

// Functions 5 and 6 answer with an echo of the request.
int PduContext::writeSingle(uint8_t function, int address, int value)
{
    Bytes pdu{function};
    putWord(pdu, address);
    putWord(pdu, value);
    Bytes answer;
    if (transact(pdu, answer) < 0)
        return -1;
    if (answer != pdu)
        return fail(EMBBADDATA);
    return 1;
}

// Functions 15 and 16 answer with the address and the count.
int PduContext::writeMultiple(const Bytes& pdu, int count)
{
    Bytes answer;
    if (transact(pdu, answer) < 0)
        return -1;
    if (answer.size() != 5 || !std::equal(answer.begin(), answer.end(), pdu.begin()))
        return fail(EMBBADDATA);
    return count;
}

int PduContext::transact(const Bytes& pdu, Bytes& answer)
{
    Bytes adu(pdu.size() + 1);
    adu[0] = static_cast<uint8_t>(unit_);
    std::copy(pdu.begin(), pdu.end(), adu.begin() + 1);
    Bytes received;
    if (exchange(adu, received) < 0)
        return -1;
    if (received[0] != adu[0])
        return fail(EMBBADSLAVE);
    if (received[1] == (pdu[0] | 0x80)) {
        if (received.size() != 3)
            return fail(EMBBADDATA);
        int code = received[2];
        return fail(code > 0 && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC);
    }
    if (received[1] != pdu[0])
        return fail(EMBBADDATA);
    answer.assign(received.begin() + 1, received.end());
    return 0;
}
