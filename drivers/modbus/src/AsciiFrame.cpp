/*
 * Turns a Modbus ADU (unit, function, data) into an ASCII frame and back: encodeFrame appends the
 * checksum from lrc and writes hex pairs, and decodeFrame reverses this on the characters between
 * ':' and CR LF, checking the same checksum.
 */
#include "modbuscommon/AsciiFrame.h"

#include <modbus/modbus.h>

namespace modbusascii {

namespace {

const char kHex[] = "0123456789ABCDEF";

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void appendHex(std::string& out, uint8_t byte)
{
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

}  // namespace

uint8_t lrc(const uint8_t* data, size_t size)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    // Two's complement of the sum modulo 256: bytes 01 03 sum to 04 and give FC, so encodeFrame
    // sends ":0103FC" and CR LF.
    return static_cast<uint8_t>(-sum);
}

std::string encodeFrame(const std::vector<uint8_t>& adu)
{
    std::string frame(":");
    for (uint8_t byte : adu)
        appendHex(frame, byte);
    appendHex(frame, lrc(adu.data(), adu.size()));
    frame += "\r\n";
    return frame;
}

int decodeFrame(const std::string& body, std::vector<uint8_t>& adu)
{
    // Slave, function and LRC at least.
    if (body.size() % 2 != 0 || body.size() < 6)
        return EMBBADCRC;
    std::vector<uint8_t> bytes;
    bytes.reserve(body.size() / 2);
    for (size_t i = 0; i < body.size(); i += 2) {
        int high = hexValue(body[i]);
        int low = hexValue(body[i + 1]);
        if (high < 0 || low < 0)
            return EMBBADCRC;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    uint8_t received = bytes.back();
    bytes.pop_back();
    if (lrc(bytes.data(), bytes.size()) != received)
        return EMBBADCRC;
    // adu is written only here, so a refused frame leaves the caller's buffer as it was.
    adu = std::move(bytes);
    return 0;
}

}  // namespace modbusascii
