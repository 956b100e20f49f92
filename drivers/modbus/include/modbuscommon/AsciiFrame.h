// Modbus ASCII framing: ':' + the ADU (slave address, PDU) and its LRC as
// upper-case hexadecimal pairs + CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace modbusascii {

// Longest frame body between ':' and CR LF: 256 bytes (ADU and LRC) as hex.
constexpr size_t kMaxBodyChars = 2 * 256;

// Two's complement of the 8-bit sum of the bytes.
uint8_t lrc(const uint8_t* data, size_t size);

// The complete frame, from ':' to LF, for the ADU `adu`.
std::string encodeFrame(const std::vector<uint8_t>& adu);

// Decodes the characters between ':' and CR LF (CR already removed) into
// the ADU without its LRC. Returns 0, or EMBBADCRC when the text is not
// whole hexadecimal pairs, is shorter than slave, function and LRC, or its
// LRC does not match.
int decodeFrame(const std::string& body, std::vector<uint8_t>& adu);

}  // namespace modbusascii
