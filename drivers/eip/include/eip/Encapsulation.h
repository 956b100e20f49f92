// The EtherNet/IP message layer: the 24-byte encapsulation header, the
// Common Packet Format item list of SendRRData requests, the identity item
// of ListIdentity replies, the CIP exception and the texts of CIP general and
// Connection Manager extended status codes. No input or output happens here.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Ostra::Net::Nippa {

using Bytes = std::vector<unsigned char>;

// A socket address record; its numbers travel in network order.
struct SocketAddress {
    uint16_t sin_family = 0;
    uint16_t sin_port = 0;
    // The most significant byte is the first octet of the dotted address.
    uint32_t sin_address = 0;
    Bytes sin_zero = Bytes(8, 0);
};

class Encapsulation {
public:
    enum CommandsEnum : uint32_t {
        RegisterSession = 0x0065,
        UnRegisterSession = 0x0066,
        SendRRData = 0x006F,
    };

    // The item list a SendRRData request carries after its 6 bytes of
    // command-specific data.
    class CommonPacketFormat {
    public:
        virtual ~CommonPacketFormat() = default;
        // Header, data and, when a socket address is attached, its item
        // (which sets itemCount to 3). dataLength is written as set.
        Bytes toBytes();

        uint16_t itemCount = 2;
        uint16_t addressItem = 0x0000;
        uint16_t addressLength = 0;
        uint16_t dataItem = 0x00B2;
        uint16_t dataLength = 0;
        Bytes data;
        uint16_t socketAddressItem = 0x8001;
        uint16_t socketAddressLength = 16;
        std::unique_ptr<SocketAddress> socketAddress;
    };

    // The identity item of a ListIdentity reply.
    class CIPIdentityItem {
    public:
        virtual ~CIPIdentityItem() = default;
        // Parses the item whose reply item count lies at `startingByte`.
        // Throws CIPException when the data end before the product name
        // length byte.
        static CIPIdentityItem* getCIPIdentityItem(int startingByte, std::vector<unsigned char>& receivedData);
        // Dotted decimal text, most significant byte first.
        static std::string getIPAddress(unsigned int address);

        uint16_t itemTypeCode = 0;
        uint16_t itemLength = 0;
        uint16_t encapsulationProtocolVersion = 0;
        std::unique_ptr<SocketAddress> socketAddress = std::make_unique<SocketAddress>();
        uint16_t vendorID = 0;
        uint16_t deviceType = 0;
        uint16_t productCode = 0;
        Bytes revision = Bytes(2, 0);
        uint16_t status = 0;
        uint32_t serialNumber = 0;
        uint8_t productNameLength = 0;
        std::string productName;
        uint8_t state = 0;
    };

    CommandsEnum getCommand() const { return command; }
    void setCommand(const CommandsEnum& value) { command = value; }
    unsigned short getLength() const { return length; }
    void setLength(const unsigned short& value) { length = value; }
    unsigned int getSessionHandle() const { return sessionHandle; }
    void setSessionHandle(const unsigned int& value) { sessionHandle = value; }
    unsigned int getStatus() const { return status; }

    // Header and command-specific data; the length field is copied as set.
    Bytes toBytes() const;

private:
    CommandsEnum command = static_cast<CommandsEnum>(0);
    uint16_t length = 0;
    uint32_t sessionHandle = 0;
    uint32_t status = 0;

public:
    Bytes senderContext = Bytes(8, 0);
    uint32_t options = 0;
    Bytes commandSpecificData;
};

// Raised by the CIP layer when a target rejects a request.
class CIPException : public std::exception {
public:
    CIPException() = default;
    explicit CIPException(const std::string& message) : messageText(message) {}
    CIPException(const std::string& message, std::exception& /*inner, not kept*/) : messageText(message) {}
    const char* what() const noexcept override { return messageText.c_str(); }

private:
    std::string messageText;
};

// Raised when a request got no reply of its own: the module did not answer
// in time, answered something else or the connection failed.
class NoReplyException : public CIPException {
public:
    using CIPException::CIPException;
};

namespace GeneralStatusCodes {
// Text of a CIP general status code; "unknown" for codes without one.
std::string GetStatusCode(unsigned char code);
}

namespace ObjectLibrary::ConnectionManagerObject {
// Text of a Connection Manager extended status code; "unknown" otherwise.
std::string GetExtendedStatus(unsigned int code);
}

// Little-endian field access shared by the builders and reply readers.
void putLE(Bytes& bytes, std::size_t offset, uint64_t value, int size);
uint32_t getLE(const Bytes& bytes, std::size_t offset, int size);

}  // namespace Ostra::Net::Nippa
