/*
 * Reads and writes the attributes of a target's CIP objects through `client`, which does the
 * exchange. The methods supply class, instance and attribute numbers, then decode the reply bytes
 * with the small helpers at the top or build the bytes of a write. No reply is kept here, so
 * calling a getter again asks `client` again. Byte layouts are little-endian, and a short reply to
 * a list or string getter gives a shorter result.
 */
#include "eip/ObjectLibrary.h"

#include "eip/NippaClient.h"

namespace Ostra::Net::Nippa::ObjectLibrary {

namespace {

constexpr int kIdentity = 1;
constexpr int kMessageRouter = 2;
constexpr int kAssembly = 4;
constexpr int kTcpIpInterface = 0xF5;

// Whole little-endian 16-bit entries of `data` from `offset` on.
std::vector<uint16_t> words(const Bytes& data, std::size_t offset, std::size_t limit)
{
    std::vector<uint16_t> result;
    // The bound is tested by adding to `at`, so an offset past the end just gives an empty list.
    // Five bytes read from offset 2 give one entry, bytes 2 and 3; the odd last byte is left out.
    for (std::size_t at = offset; at + 1 < data.size() && result.size() < limit; at += 2)
        result.push_back(static_cast<uint16_t>(data[at] | data[at + 1] << 8));
    return result;
}

uint16_t u16(Bytes data)
{
    return NippaClient::ToUshort(data);
}

uint32_t u32(Bytes data)
{
    return NippaClient::ToUint(data);
}

uint8_t u8(const Bytes& data)
{
    // An empty reply counts as 0, which TcpIpInterfaceObject::getStatus then reports as not
    // configured.
    return data.empty() ? 0 : data[0];
}

void putAddress(Bytes& bytes, uint32_t address)
{
    // Copies the number as it lies in memory: on a little-endian host 0xC0A80102 is appended as 02
    // 01 A8 C0.
    const auto* raw = reinterpret_cast<const unsigned char*>(&address);
    bytes.insert(bytes.end(), raw, raw + 4);
}

}  // namespace

uint16_t IdentityObject::getVendorID()
{
    return u16(client->GetAttributeSingle(kIdentity, 1, 1));
}

uint16_t IdentityObject::getDeviceType()
{
    return u16(client->GetAttributeSingle(kIdentity, 1, 2));
}

uint16_t IdentityObject::getProductCode()
{
    return u16(client->GetAttributeSingle(kIdentity, 1, 3));
}

std::vector<unsigned char> IdentityObject::getRevision()
{
    Bytes data = client->GetAttributeSingle(kIdentity, 1, 4);
    // Callers can index both bytes, major and minor revision: a shorter reply is padded with
    // zeros, a longer one cut.
    data.resize(2, 0);
    return data;
}

uint16_t IdentityObject::getStatus()
{
    return u16(client->GetAttributeSingle(kIdentity, 1, 5));
}

uint32_t IdentityObject::getSerialNumber()
{
    return u32(client->GetAttributeSingle(kIdentity, 1, 6));
}

std::string IdentityObject::getProductName()
{
    const Bytes data = client->GetAttributeSingle(kIdentity, 1, 7);
    if (data.empty())
        return {};
    // The first byte is the length, capped by what arrived: a length of 9 before five characters
    // gives five. The empty check above keeps `data.size() - 1` from wrapping.
    const std::size_t length = std::min<std::size_t>(data[0], data.size() - 1);
    return std::string(data.begin() + 1, data.begin() + 1 + static_cast<long>(length));
}

uint8_t IdentityObject::getState()
{
    return u8(client->GetAttributeSingle(kIdentity, 1, 8));
}

uint16_t IdentityObject::getConfigurationConsistencyValue()
{
    return u16(client->GetAttributeSingle(kIdentity, 1, 9));
}

uint8_t IdentityObject::getHeartbeatInterval()
{
    return u8(client->GetAttributeSingle(kIdentity, 1, 10));
}

std::vector<std::string> IdentityObject::getSupportedLanguageList()
{
    const Bytes data = client->GetAttributeSingle(kIdentity, 1, 12);
    std::vector<std::string> languages;
    // Codes are three characters each; one or two bytes left at the end are dropped.
    for (std::size_t at = 0; at + 3 <= data.size(); at += 3)
        languages.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + 3));
    return languages;
}

std::vector<unsigned char> IdentityObject::getClassAttributes()
{
    // Instance 0 addresses the class itself, not one of its instances.
    return client->GetAttributeAll(kIdentity, 0);
}

std::vector<unsigned char> IdentityObject::getInstanceAttributes()
{
    return client->GetAttributeAll(kIdentity, 1);
}

ObjectList MessageRouterObject::getObjectList()
{
    const Bytes data = client->GetAttributeSingle(kMessageRouter, 1, 1);
    ObjectList list;
    list.number = u16(data);
    // `number` stays as the target reported it, so `classes` can be shorter: a count of 3 in a
    // 6-byte reply gives two entries.
    list.classes = words(data, 2, list.number);
    return list;
}

uint16_t MessageRouterObject::getNumberAvailable()
{
    return u16(client->GetAttributeSingle(kMessageRouter, 1, 2));
}

uint16_t MessageRouterObject::getNumberActive()
{
    return u16(client->GetAttributeSingle(kMessageRouter, 1, 3));
}

std::vector<uint16_t> MessageRouterObject::getActiveConnections()
{
    const Bytes data = client->GetAttributeSingle(kMessageRouter, 1, 4);
    // This list has no leading count; the byte size is a limit the words cannot reach, so the data
    // alone ends the loop.
    return words(data, 0, data.size());
}

std::vector<unsigned char> AssemblyObject::getInstance(int instance)
{
    return client->GetAttributeSingle(kAssembly, instance, 3);
}

void AssemblyObject::setInstance(int instance, std::vector<unsigned char>& data)
{
    client->SetAttributeSingle(kAssembly, instance, 3, data);
}

InterfaceStatus TcpIpInterfaceObject::getStatus()
{
    const uint8_t value = u8(client->GetAttributeSingle(kTcpIpInterface, 1, 1));
    InterfaceStatus status;
    // The low four bits are one number, not flags: 3 or more leaves all three fields false.
    status.notConfigured = (value & 0x0F) == 0;
    status.configured = (value & 0x0F) == 1;
    status.configuredFromHardware = (value & 0x0F) == 2;
    status.multicastPending = NippaClient::ToBool(value, 4);
    return status;
}

InterfaceCapability TcpIpInterfaceObject::getConfigurationCapability()
{
    const uint8_t value = u8(client->GetAttributeSingle(kTcpIpInterface, 1, 2));
    InterfaceCapability capability;
    capability.bootpClient = NippaClient::ToBool(value, 0);
    capability.dnsClient = NippaClient::ToBool(value, 1);
    capability.dhcpClient = (value & 0x0C) != 0;
    capability.configurationSettable = NippaClient::ToBool(value, 4);
    return capability;
}

PhysicalLinkPath TcpIpInterfaceObject::getPhysicalLinkObject()
{
    const Bytes data = client->GetAttributeSingle(kTcpIpInterface, 1, 4);
    PhysicalLinkPath link;
    link.pathSize = u16(data);
    if (data.size() > 2)
        link.path.assign(data.begin() + 2, data.end());
    return link;
}

void TcpIpInterfaceObject::setConfigurationControl(const InterfaceControlFlags& flags)
{
    // DHCP is tested last and wins over BOOTP; with DNS enabled as well the first byte is 0x12.
    uint8_t method = 0;
    if (flags.bootp)
        method = 1;
    if (flags.dhcp)
        method = 2;
    Bytes value{static_cast<unsigned char>(method | (flags.dnsEnable ? 0x10 : 0)), 0, 0, 0};
    client->SetAttributeSingle(kTcpIpInterface, 1, 3, value);
}

void TcpIpInterfaceObject::setInterfaceConfiguration(const NetworkInterfaceConfiguration& configuration)
{
    Bytes value;
    for (uint32_t address : {configuration.ipAddress, configuration.networkMask, configuration.gatewayAddress,
                             configuration.nameServer, configuration.nameServer2})
        putAddress(value, address);
    // The five addresses, in wire order, fill 20 bytes. The other 48 stay zero, so the domain name
    // that follows them in CIP is sent with length 0.
    value.resize(68, 0);
    client->SetAttributeSingle(kTcpIpInterface, 1, 5, value);
}

}  // namespace Ostra::Net::Nippa::ObjectLibrary
