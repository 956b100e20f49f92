// NippaClient's explicit messaging: attribute services, assembly size
// detection, the multicast address rule, byte conversions and the object
// library's objects.
#include "eip/NippaClient.h"

#include <algorithm>

namespace Ostra::Net::Nippa {

namespace {

constexpr uint8_t kGetAttributeSingle = 0x0E;
constexpr uint8_t kGetAttributesAll = 0x01;
constexpr uint8_t kSetAttributeSingle = 0x10;

// A segment takes 2 bytes for an id below 255 and 4 bytes otherwise, so a path can be counted in
// 16-bit words. With type 0x24, id 101 gives 24 65 and id 300 (0x012C) gives 25 00 2C 01: the low
// type bit marks the wide form and the id is little-endian.
void appendSegment(Bytes& path, uint8_t type, int id)
{
    if (id < 255) {
        path.insert(path.end(), {type, static_cast<unsigned char>(id)});
    } else {
        path.insert(path.end(), {static_cast<unsigned char>(type | 1), 0x00, static_cast<unsigned char>(id & 0xFF),
                                 static_cast<unsigned char>((id >> 8) & 0xFF)});
    }
}

// Walks from the highest byte down, so 34 12 gives 0x1234. Input shorter than size counts as
// having zero high bytes, and empty input gives 0.
uint32_t littleEndian(const std::vector<unsigned char>& bytes, std::size_t size)
{
    uint32_t value = 0;
    for (std::size_t i = std::min(size, bytes.size()); i > 0; --i)
        value = value << 8 | bytes[i - 1];
    return value;
}

}  // namespace

Bytes NippaClient::GetEPath(int classID, int instanceID, int attributeID)
{
    Bytes path;
    appendSegment(path, 0x20, classID);
    appendSegment(path, 0x24, instanceID);
    // Attribute 0 stands for no attribute: GetAttributeAll passes it to get a path that ends at
    // the instance.
    if (attributeID != 0)
        appendSegment(path, 0x30, attributeID);
    return path;
}

// Registers a session on demand, sends one request and returns the reply's data. NoReplyException
// means that no usable answer came, CIPException that the module answered with a nonzero status.
Bytes NippaClient::attributeService(uint8_t service, const Bytes& path, const Bytes& value)
{
    if (SessionHandle == 0)
        RegisterSession();
    // The path length is given in words: 20 04 24 65 30 03 is announced as 3.
    Bytes cip{service, static_cast<unsigned char>(path.size() / 2)};
    cip.insert(cip.end(), path.begin(), path.end());
    cip.insert(cip.end(), value.begin(), value.end());
    const Bytes reply = transact(sendRRData(cip, 0));
    checkServiceReply(reply, service);
    if (reply[42] != 0)
        throw CIPException(GeneralStatusCodes::GetStatusCode(reply[42]));
    // The data follow the additional status words, up to the data item's end.
    const std::size_t end = 40 + getLE(reply, 38, 2);
    // An item of 6 bytes without additional words gives start 44 and end 46, so two bytes are
    // returned. The min keeps start from passing end when the word count is too large.
    const std::size_t start = std::min<std::size_t>(44 + 2 * reply[43], end);
    return Bytes(reply.begin() + static_cast<long>(start), reply.begin() + static_cast<long>(end));
}

Bytes NippaClient::GetAttributeSingle(int classID, int instanceID, int attributeID)
{
    return attributeService(kGetAttributeSingle, GetEPath(classID, instanceID, attributeID), {});
}

Bytes NippaClient::GetAttributeAll(int classID, int instanceID)
{
    return attributeService(kGetAttributesAll, GetEPath(classID, instanceID, 0), {});
}

Bytes NippaClient::GetAttributeAll(int classID)
{
    return GetAttributeAll(classID, 0);
}

Bytes NippaClient::SetAttributeSingle(int classID, int instanceID, int attributeID, std::vector<unsigned char>& value)
{
    return attributeService(kSetAttributeSingle, GetEPath(classID, instanceID, attributeID), value);
}

// 0 in the cache means not measured yet. The length is the byte count of attribute 3 of the
// assembly instance, so the instance ID must be set before the first call.
uint16_t NippaClient::detectLength(uint16_t& cache, uint8_t instance)
{
    if (cache != 0)
        return cache;
    if (SessionHandle == 0)
        RegisterSession();
    cache = static_cast<uint16_t>(GetAttributeSingle(4, instance, 3).size());
    return cache;
}

uint16_t NippaClient::Detect_O_T_Length()
{
    return detectLength(DetectedLength_O_T, O_T_InstanceID);
}

uint16_t NippaClient::Detect_T_O_Length()
{
    return detectLength(DetectedLength_T_O, T_O_InstanceID);
}

uint32_t NippaClient::GetMulticastAddress(unsigned int deviceIPAddress)
{
    uint32_t host = deviceIPAddress;
    if ((deviceIPAddress & 0x80000000u) == 0)
        host = deviceIPAddress & 0x00FFFFFF;
    else if ((deviceIPAddress & 0xC0000000u) == 0x80000000u)
        host = deviceIPAddress & 0x0000FFFF;
    else if ((deviceIPAddress & 0xE0000000u) == 0xC0000000u)
        host = deviceIPAddress & 0x000000FF;
    // Each host gets a block of 32 groups, and the mask repeats the blocks after 1024 hosts. Host
    // part 10 gives 9 * 32 = 0x120, so the result is 0xEFC00220.
    return 0xEFC00100u + ((host - 1) & 0x3FF) * 32;
}

uint16_t NippaClient::ToUshort(std::vector<unsigned char>& bytes)
{
    return static_cast<uint16_t>(littleEndian(bytes, 2));
}

uint32_t NippaClient::ToUint(std::vector<unsigned char>& bytes)
{
    return littleEndian(bytes, 4);
}

// Made on first use and owned by the client, so callers must not delete the pointer or keep it
// beyond the client's life.
ObjectLibrary::IdentityObject* NippaClient::getIdentityObject()
{
    if (!Identity)
        Identity = std::make_unique<ObjectLibrary::IdentityObject>(this);
    return Identity.get();
}

ObjectLibrary::MessageRouterObject* NippaClient::getMessageRouterObject()
{
    if (!MessageRouter)
        MessageRouter = std::make_unique<ObjectLibrary::MessageRouterObject>(this);
    return MessageRouter.get();
}

ObjectLibrary::AssemblyObject* NippaClient::getAssemblyObject()
{
    if (!Assembly)
        Assembly = std::make_unique<ObjectLibrary::AssemblyObject>(this);
    return Assembly.get();
}

ObjectLibrary::TcpIpInterfaceObject* NippaClient::getTcpIpInterfaceObject()
{
    if (!TcpIpInterface)
        TcpIpInterface = std::make_unique<ObjectLibrary::TcpIpInterfaceObject>(this);
    return TcpIpInterface.get();
}

}  // namespace Ostra::Net::Nippa
