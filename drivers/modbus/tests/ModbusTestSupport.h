// Helpers of the Modbus tests: variables of the tag store to bind items to,
// and the frames scripted peers answer with.
#pragma once

#include "tagstore/TagStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mbtest {

// Registers a driver-fed read/write variable of `type` named `name`.
AbstractVariable* addVariable(const std::string& name, unsigned short type);

struct Reading {
    Poco::Dynamic::Var value;
    unsigned short quality = 0;
};
Reading reading(const std::string& name);
unsigned short quality(const std::string& name);

using Bytes = std::vector<uint8_t>;

// The bytes of `bytes` as a string, and back.
std::string text(const Bytes& bytes);
Bytes bytes(const std::string& text);

// An RTU frame: `adu` (slave, PDU) followed by its CRC, low byte first.
std::string rtuFrame(const Bytes& adu);
// A Modbus TCP answer to `request` (its transaction id) carrying `adu`
// (unit id, PDU).
std::string tcpReply(const std::string& request, const Bytes& adu);
// A read-registers answer PDU body (function, byte count, words).
Bytes readRegistersPdu(uint8_t function, const std::vector<uint16_t>& words);

}  // namespace mbtest
