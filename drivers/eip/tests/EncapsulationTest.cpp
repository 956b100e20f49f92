// The message layer: encapsulation and Common Packet Format bytes, the
// identity item parse, addresses as text, status texts and splitting.
#include "eip/Encapsulation.h"
#include "eip/SocketLayer.h"

#include <gtest/gtest.h>

using namespace Ostra::Net::Nippa;

namespace {

// Lets an expected message be written as literal bytes mixed with runs of zeros, such as Bytes(20,
// 0) for the unused rest of a header.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(Encapsulation, SerialisesHeaderFieldsLittleEndian)
{
    Encapsulation empty;
    // Without command data a message is the bare 24-byte header.
    EXPECT_EQ(empty.toBytes(), Bytes(24, 0));

    Encapsulation registration;
    registration.setCommand(Encapsulation::RegisterSession);
    registration.setLength(4);
    registration.commandSpecificData = {1, 0, 0, 0};
    // Command and length take the first 4 bytes, the other 20 header bytes stay zero, and the
    // command data follow the header.
    EXPECT_EQ(registration.toBytes(), concat({{0x65, 0, 4, 0}, Bytes(20, 0), {1, 0, 0, 0}}));

    Encapsulation unregistration;
    unregistration.setCommand(Encapsulation::UnRegisterSession);
    unregistration.setSessionHandle(0x11223344);
    EXPECT_EQ(unregistration.toBytes(), concat({{0x66, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}, Bytes(16, 0)}));

    Encapsulation options;
    options.options = 0x10000;
    options.senderContext = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes bytes = options.toBytes();
    // The sender context goes out unchanged at 12 to 19. The options close the header at 20 to 23,
    // so 0x10000 puts its 1 in the third byte.
    EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 0}));
}

TEST(Encapsulation, CommonPacketFormatWithAndWithoutSocketAddress)
{
    Encapsulation::CommonPacketFormat packet;
    packet.data = {0xA, 0xB, 0xC, 0xD};
    packet.dataLength = 4;
    // Item count 2, an empty null address item of 4 bytes, then the unconnected data item 0xB2
    // with its length and data: 14 bytes.
    EXPECT_EQ(packet.toBytes(), (Bytes{2, 0, 0, 0, 0, 0, 0xB2, 0, 4, 0, 0xA, 0xB, 0xC, 0xD}));

    packet.socketAddress = std::make_unique<SocketAddress>();
    packet.socketAddress->sin_family = 2;
    packet.socketAddress->sin_port = 2222;
    packet.socketAddress->sin_address = 0xC0A8010A;
    const Bytes bytes = packet.toBytes();
    // The socket address item adds 20 bytes, a 4-byte head and 16 of address, after the data item.
    ASSERT_EQ(bytes.size(), 34u);
    EXPECT_EQ(bytes[0], 3);
    // Serialising also stores the new count in the packet: assigning the address alone could not
    // change it.
    EXPECT_EQ(packet.itemCount, 3);
    // Both byte orders meet here. Type 0x8001 and length 16 are little-endian, but family, port
    // and address are big-endian: port 2222 is 0x08AE and goes out as 08 AE.
    EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.end()),
              concat({{0x01, 0x80, 0x10, 0x00, 0x00, 0x02, 0x08, 0xAE, 0xC0, 0xA8, 0x01, 0x0A}, Bytes(8, 0)}));
}

TEST(Encapsulation, ParsesIdentityItemAndRejectsShortData)
{
    // Filler before the item shows that parsing starts at the given offset and not at the buffer's
    // start.
    Bytes reply(10, 0);  // s = 10
    const Bytes item{0x01, 0x00,  // item count
                     0x0C, 0x00, 0x30, 0x00, 0x01, 0x00,  // type, length, protocol version
                     0x00, 0x02, 0xAF, 0x12, 0xC0, 0xA8, 0x00, 0x01,  // family, port, address (big-endian)
                     9, 9, 9, 9, 9, 9, 9, 9,  // sin_zero, not read
                     0x34, 0x12, 0x0C, 0x00, 0x78, 0x56, 0x03, 0x07, 0x30, 0x00,  // vendor .. status
                     0x04, 0x03, 0x02, 0x01, 5};  // serial, name length
    reply.insert(reply.end(), item.begin(), item.end());
    // The parser returns a raw pointer that the caller has to free, hence the unique_ptr.
    std::unique_ptr<Encapsulation::CIPIdentityItem> parsed(Encapsulation::CIPIdentityItem::getCIPIdentityItem(10, reply));
    EXPECT_EQ(parsed->itemTypeCode, 0x0C);
    EXPECT_EQ(parsed->itemLength, 0x30);
    EXPECT_EQ(parsed->encapsulationProtocolVersion, 1);
    EXPECT_EQ(parsed->socketAddress->sin_family, 2);
    EXPECT_EQ(parsed->socketAddress->sin_port, 0xAF12);
    EXPECT_EQ(parsed->socketAddress->sin_address, 0xC0A80001u);
    // The nines in the message leave no trace: the field keeps its zeros.
    EXPECT_EQ(parsed->socketAddress->sin_zero, Bytes(8, 0));
    EXPECT_EQ(parsed->vendorID, 0x1234);
    EXPECT_EQ(parsed->deviceType, 0x0C);
    EXPECT_EQ(parsed->productCode, 0x5678);
    EXPECT_EQ(parsed->revision, (Bytes{3, 7}));
    EXPECT_EQ(parsed->status, 0x30);
    EXPECT_EQ(parsed->serialNumber, 0x01020304u);
    // Five characters are announced and none follow: the parse ends at the length byte and does
    // not require the name.
    EXPECT_EQ(parsed->productNameLength, 5);

    // Without the length byte the item is one byte too short and is refused as a whole. A negative
    // offset is refused with the same exception.
    reply.pop_back();
    EXPECT_THROW(Encapsulation::CIPIdentityItem::getCIPIdentityItem(10, reply), CIPException);
    EXPECT_THROW(Encapsulation::CIPIdentityItem::getCIPIdentityItem(-1, reply), CIPException);
}

TEST(Encapsulation, AddressText)
{
    // The highest byte is the first number: 0xC0 is 192.
    EXPECT_EQ(Encapsulation::CIPIdentityItem::getIPAddress(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(Encapsulation::CIPIdentityItem::getIPAddress(0), "0.0.0.0");
    EXPECT_EQ(Encapsulation::CIPIdentityItem::getIPAddress(0xFFFFFFFF), "255.255.255.255");
}

TEST(Encapsulation, StatusTexts)
{
    // 0x2B still has a text and 0x2C no longer does; codes past that give "unknown".
    const std::vector<std::pair<unsigned, std::string>> general{
        {0x00, "Success"}, {0x01, "Connection failure"}, {0x22, "Invalid Reply Received"},
        {0x2B, "Unknown Modbus Error"}, {0x2C, "unknown"}, {0xFF, "unknown"}};
    for (const auto& [code, text] : general)
        EXPECT_EQ(GeneralStatusCodes::GetStatusCode(static_cast<unsigned char>(code)), text) << code;

    // Codes in a gap of the table give "unknown" too. 0x10100 must not be cut to 16 bits, where it
    // would pass for 0x0100.
    const std::vector<std::pair<unsigned, std::string>> extended{
        {0x0100, "Connection in use or duplicate forward open"}, {0x031C, "Miscellaneous"},
        {0x0813, "Not configured for off-Subnet Multicast"}, {0x0101, "unknown"}, {0x0912, "unknown"},
        {0x00FF, "unknown"}, {0x10100, "unknown"}};
    for (const auto& [code, text] : extended)
        EXPECT_EQ(ObjectLibrary::ConnectionManagerObject::GetExtendedStatus(code), text) << code;

    EXPECT_STREQ(CIPException("refused").what(), "refused");
    // An exception made without a text has an empty one, not a null pointer.
    EXPECT_STREQ(CIPException().what(), "");
}

TEST(StringHelper, Split)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(StringHelper::split("192.168.0.10", '.'), (V{"192", "168", "0", "10"}));
    // An empty part between two separators is kept, but a separator at the very end adds none, and
    // an empty text gives no parts at all.
    EXPECT_EQ(StringHelper::split("a..b", '.'), (V{"a", "", "b"}));
    EXPECT_EQ(StringHelper::split("a.", '.'), (V{"a"}));
    EXPECT_EQ(StringHelper::split("", '.'), V{});
}
