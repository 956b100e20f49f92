/*
 * Converts EtherNet/IP messages between structures and bytes and turns CIP status codes into text.
 * A request is built from the inside out: the common packet format yields the command data, and
 * the encapsulation puts its 24-byte header in front. Protocol fields are little-endian, but the
 * fields of an embedded socket address are big-endian, hence the two pairs of helpers. Length
 * fields are written as stored, so whoever fills a structure must keep them in step with its data.
 */
#include "eip/Encapsulation.h"

#include <map>

namespace Ostra::Net::Nippa {

// Writes the low `size` bytes of the value, lowest first: 0x1234 with size 2 becomes 34 12, and
// higher bytes are dropped. The buffer must already be large enough; at() throws std::out_of_range
// instead of growing it.
void putLE(Bytes& bytes, std::size_t offset, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
}

// Starts at the last byte, the most significant one, and shifts it up as the others follow: 34 12
// gives 0x1234. The result holds 32 bits, so `size` may be at most 4.
uint32_t getLE(const Bytes& bytes, std::size_t offset, int size)
{
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | bytes.at(offset + i);
    return value;
}

namespace {

// The first byte gets the largest shift, 8 * (size - 1): port 2222 is 0x08AE and goes out as 08
// AE.
void putBE(Bytes& bytes, std::size_t offset, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
}

uint32_t getBE(const Bytes& bytes, std::size_t offset, int size)
{
    uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes.at(offset + i);
    return value;
}

// Searches with find, because operator[] would insert a missing code and cannot be used on a const
// map.
std::string lookup(const std::map<unsigned, const char*>& texts, unsigned code)
{
    auto it = texts.find(code);
    return it == texts.end() ? "unknown" : it->second;
}

}  // namespace

// The header fields take 2 + 2 + 4 + 4 + 8 + 4 = 24 bytes, and the command data follow directly.
Bytes Encapsulation::toBytes() const
{
    Bytes bytes(24 + commandSpecificData.size(), 0);
    putLE(bytes, 0, command, 2);
    putLE(bytes, 2, length, 2);
    putLE(bytes, 4, sessionHandle, 4);
    putLE(bytes, 8, status, 4);
    // A sender context shorter than 8 bytes is padded by the zeros already in the buffer; a longer
    // one is cut, so it cannot run into the options at offset 20.
    for (std::size_t i = 0; i < 8 && i < senderContext.size(); ++i)
        bytes[12 + i] = senderContext[i];
    putLE(bytes, 20, options, 4);
    std::copy(commandSpecificData.begin(), commandSpecificData.end(), bytes.begin() + 24);
    return bytes;
}

// The fixed 10 bytes are the item count (2) and the type and length of the address and data items
// (4 each). No address bytes are written between the two items, so the layout fits an address item
// of length 0.
Bytes Encapsulation::CommonPacketFormat::toBytes()
{
    std::size_t size = 10 + data.size();
    if (socketAddress) {
        size += 20;
        // The extra item needs 4 bytes of type and length and 16 of socket address. The count is
        // changed in the object itself, which is why the method is not const, and it stays 3 after
        // the call.
        itemCount = 3;
    }
    Bytes bytes(size, 0);
    putLE(bytes, 0, itemCount, 2);
    putLE(bytes, 2, addressItem, 2);
    putLE(bytes, 4, addressLength, 2);
    putLE(bytes, 6, dataItem, 2);
    putLE(bytes, 8, dataLength, 2);
    std::copy(data.begin(), data.end(), bytes.begin() + 10);
    if (socketAddress) {
        // The socket address item starts right behind the data: with 40 data bytes it begins at
        // offset 50 and the whole buffer is 70 bytes long.
        const std::size_t at = 10 + data.size();
        putLE(bytes, at, socketAddressItem, 2);
        putLE(bytes, at + 2, socketAddressLength, 2);
        putBE(bytes, at + 4, socketAddress->sin_family, 2);
        putBE(bytes, at + 6, socketAddress->sin_port, 2);
        putBE(bytes, at + 8, socketAddress->sin_address, 4);
        for (std::size_t i = 0; i < 8 && i < socketAddress->sin_zero.size(); ++i)
            bytes[at + 12 + i] = socketAddress->sin_zero[i];
    }
    return bytes;
}

// Decodes the fixed part of one identity item; the caller owns the returned object and must delete
// it.
Encapsulation::CIPIdentityItem* Encapsulation::CIPIdentityItem::getCIPIdentityItem(int startingByte,
                                                                                      std::vector<unsigned char>& data)
{
    // The last byte read is at offset 38, so 39 bytes must follow the start. The sign is tested
    // first, because a negative start would turn into a huge number in the cast.
    if (startingByte < 0 || data.size() < static_cast<std::size_t>(startingByte) + 39)
        throw CIPException("Not enough data");
    const std::size_t s = static_cast<std::size_t>(startingByte);
    // Held by a unique_ptr while the fields are read, so an exception on the way frees the item.
    auto item = std::make_unique<CIPIdentityItem>();
    // Offsets count from two bytes ahead of the type code; those two are not decoded.
    item->itemTypeCode = static_cast<uint16_t>(getLE(data, s + 2, 2));
    item->itemLength = static_cast<uint16_t>(getLE(data, s + 4, 2));
    item->encapsulationProtocolVersion = static_cast<uint16_t>(getLE(data, s + 6, 2));
    item->socketAddress->sin_family = static_cast<uint16_t>(getBE(data, s + 8, 2));
    item->socketAddress->sin_port = static_cast<uint16_t>(getBE(data, s + 10, 2));
    item->socketAddress->sin_address = getBE(data, s + 12, 4);
    // The gap from offset 16 to 23 is the padding at the end of the socket address, which is not
    // copied.
    item->vendorID = static_cast<uint16_t>(getLE(data, s + 24, 2));
    item->deviceType = static_cast<uint16_t>(getLE(data, s + 26, 2));
    item->productCode = static_cast<uint16_t>(getLE(data, s + 28, 2));
    item->revision = {data[s + 30], data[s + 31]};
    item->status = static_cast<uint16_t>(getLE(data, s + 32, 2));
    item->serialNumber = getLE(data, s + 34, 4);
    // Only the length of the name is kept; its characters and whatever follows them are not read.
    item->productNameLength = data[s + 38];
    return item.release();
}

// The most significant byte is printed first, which suits an address read big-endian as in
// getCIPIdentityItem.
std::string Encapsulation::CIPIdentityItem::getIPAddress(unsigned int address)
{
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The table is built on the first call and then reused. A code it does not list, such as 0x2C,
// gives "unknown".
std::string GeneralStatusCodes::GetStatusCode(unsigned char code)
{
    static const std::map<unsigned, const char*> texts{
        {0x00, "Success"},
        {0x01, "Connection failure"},
        {0x02, "Resource unavailable"},
        {0x03, "Invalid Parameter value"},
        {0x04, "Path segment error"},
        {0x05, "Path destination unknown"},
        {0x06, "Partial transfer"},
        {0x07, "Connection lost"},
        {0x08, "Service not supported"},
        {0x09, "Invalid attribute value"},
        {0x0A, "Attribute List error"},
        {0x0B, "Already in requested mode/state"},
        {0x0C, "Object state conflict"},
        {0x0D, "Object already exists"},
        {0x0E, "Attribute not settable"},
        {0x0F, "Privilege violation"},
        {0x10, "Device state conflict"},
        {0x11, "Reply data too large"},
        {0x12, "Fragmentation of a primitive value"},
        {0x13, "Not enough data"},
        {0x14, "Attribute not supported"},
        {0x15, "Too much data"},
        {0x16, "Object does not exist"},
        {0x17, "Service fragmentation sequence not in progress"},
        {0x18, "No stored attribute data"},
        {0x19, "Store operation failure"},
        {0x1A, "Routing failure, request packet too large"},
        {0x1B, "Routing failure, response packet too large"},
        {0x1C, "Missing attribute list entry data"},
        {0x1D, "Invalid attribute value list"},
        {0x1E, "Embedded service error"},
        {0x1F, "Vendor specific error"},
        {0x20, "Invalid parameter"},
        {0x21, "Write-once value or medium atready written"},
        {0x22, "Invalid Reply Received"},
        {0x23, "Buffer overflow"},
        {0x24, "Message format error"},
        {0x25, "Key failure path"},
        {0x26, "Path size invalid"},
        {0x27, "Unecpected attribute list"},
        {0x28, "Invalid Member ID"},
        {0x29, "Member not settable"},
        {0x2A, "Group 2 only Server failure"},
        {0x2B, "Unknown Modbus Error"},
    };
    return lookup(texts, code);
}

std::string ObjectLibrary::ConnectionManagerObject::GetExtendedStatus(unsigned int code)
{
    static const std::map<unsigned, const char*> texts{
        {0x0100, "Connection in use or duplicate forward open"},
        {0x0103, "Transport class and trigger combination not supported"},
        {0x0106, "Ownership conflict"},
        {0x0107, "Target connection not found"},
        {0x0108, "Invalid network connection parameter"},
        {0x0109, "Invalid connection size"},
        {0x0110, "Target for connection not configured"},
        {0x0111, "RPI not supported"},
        {0x0113, "Out of connections"},
        {0x0114, "Vendor ID or product code missmatch"},
        {0x0115, "Product type missmatch"},
        {0x0116, "Revision mismatch"},
        {0x0117, "Invalid produced or consumed application path"},
        {0x0118, "Invalid or inconsistent configuration application path"},
        {0x0119, "non-listen only connection not opened"},
        {0x011A, "Target Obbject out of connections"},
        {0x011B, "RPI is smaller than the production inhibit time"},
        {0x0203, "Connection timed out"},
        {0x0204, "Unconnected request timed out"},
        {0x0205, "Parameter Error in unconnected request service"},
        {0x0206, "Message too large for unconnected_send service"},
        {0x0207, "Unconnected acknowledge without reply"},
        {0x0301, "No Buffer memory available"},
        {0x0302, "Network Bandwidth not available for data"},
        {0x0303, "No consumed connection ID Filter available"},
        {0x0304, "Not configured to send Scheduled priority data"},
        {0x0305, "Schedule signature missmatch"},
        {0x0306, "Schedule signature validation not possible"},
        {0x0311, "Port not available"},
        {0x0312, "Link address not valid"},
        {0x0315, "Invalid segment in connection path"},
        {0x0316, "Error in forward close service connection path"},
        {0x0317, "Scheduling not specified"},
        {0x0318, "Link address to self invalid"},
        {0x0319, "Secondary resources unavailable"},
        {0x031A, "Rack connation already established"},
        {0x031B, "Module connection already established"},
        {0x031C, "Miscellaneous"},
        {0x031D, "Redundant connection Mismatch"},
        {0x031E, "No more user configurable link consumer resources available in the producing module"},
        {0x0800, "Network link in path module is offline"},
        {0x0810, "No target application data available"},
        {0x0811, "No originator application data available"},
        {0x0812, "Node address has chnged since the network was scheduled"},
        {0x0813, "Not configured for off-Subnet Multicast"},
    };
    // The listed codes have gaps: 0x0103 finds its text, while 0x0102 falls through to "unknown".
    return lookup(texts, code);
}

}  // namespace Ostra::Net::Nippa
