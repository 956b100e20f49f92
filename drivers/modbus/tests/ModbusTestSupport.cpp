/*
 * Backs the Modbus tests with lookups in the tag store and with builders for answer bytes. The
 * store wrappers throw on a name that is already taken or unknown, so a mistyped name stops a test
 * at once. The frame builders work on byte vectors and return strings, with text() and bytes()
 * converting one to one. Both frame builders expect the unit id in front of the PDU, which
 * readRegistersPdu leaves for the caller to add.
 */
#include "ModbusTestSupport.h"

#include <stdexcept>

namespace mbtest {

AbstractVariable* addVariable(const std::string& name, unsigned short type)
{
    AbstractVariable* variable = CreateVariable(0, type, 2, "0");
    if (!::addVariable(variable, name.c_str()))
        throw std::runtime_error("variable " + name + " exists");
    return variable;
}

Reading reading(const std::string& name)
{
    Reading r;
    AbstractVariable* variable = getVariablePoint(name.c_str());
    if (variable == nullptr)
        throw std::runtime_error("no variable " + name);
    variable->getValue(r.value, r.quality);
    return r;
}

unsigned short quality(const std::string& name)
{
    return reading(name).quality;
}

std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string rtuFrame(const Bytes& adu)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : adu) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    Bytes frame = adu;
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return text(frame);
}

std::string tcpReply(const std::string& request, const Bytes& adu)
{
    // The zeros are the protocol id. The length counts the unit id and PDU, so the ADU {1, 3, 2,
    // 0, 5} gives 5. A request shorter than two bytes makes at() throw.
    Bytes frame{static_cast<uint8_t>(request.at(0)), static_cast<uint8_t>(request.at(1)), 0, 0,
                static_cast<uint8_t>(adu.size() >> 8), static_cast<uint8_t>(adu.size() & 0xFF)};
    frame.insert(frame.end(), adu.begin(), adu.end());
    return text(frame);
}

Bytes readRegistersPdu(uint8_t function, const std::vector<uint16_t>& words)
{
    // The count byte holds up to 127 words; 128 would wrap to 0.
    Bytes pdu{function, static_cast<uint8_t>(words.size() * 2)};
    for (uint16_t w : words) {
        pdu.push_back(static_cast<uint8_t>(w >> 8));
        pdu.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    return pdu;
}

}  // namespace mbtest
