// Typed accessors for CIP objects of a module, each sending one explicit
// request through its client (which it does not own) and decoding the
// reply data little-endian from its first byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ostra::Net::Nippa {

class NippaClient;

namespace ObjectLibrary {

struct InterfaceControlFlags {
    bool unused = false;
    bool bootp = false;
    bool dhcp = false;
    bool dnsEnable = false;
};

struct NetworkInterfaceConfiguration {
    uint32_t ipAddress = 0;
    uint32_t networkMask = 0;
    uint32_t gatewayAddress = 0;
    uint32_t nameServer = 0;
    uint32_t nameServer2 = 0;
    std::wstring domainName;  // not sent
};

struct InterfaceStatus {
    bool notConfigured = false;
    bool configured = false;
    bool configuredFromHardware = false;
    bool multicastPending = false;
};

struct InterfaceCapability {
    bool bootpClient = false;
    bool dnsClient = false;
    bool dhcpClient = false;
    bool unused = false;
    bool configurationSettable = false;
};

struct PhysicalLinkPath {
    uint16_t pathSize = 0;  // words
    std::vector<unsigned char> path;
};

struct ObjectList {
    uint16_t number = 0;
    std::vector<uint16_t> classes;
};

class IdentityObject {
public:
    explicit IdentityObject(NippaClient* client) : client(client) {}
    virtual ~IdentityObject() = default;

    uint16_t getVendorID();
    uint16_t getDeviceType();
    uint16_t getProductCode();
    // Major and minor revision.
    std::vector<unsigned char> getRevision();
    uint16_t getStatus();
    uint32_t getSerialNumber();
    // A short string: a length byte, then the characters present.
    std::string getProductName();
    uint8_t getState();
    uint16_t getConfigurationConsistencyValue();
    uint8_t getHeartbeatInterval();
    // One three-character code per 3 bytes of reply data.
    std::vector<std::string> getSupportedLanguageList();
    // The attribute sets as the module sends them.
    std::vector<unsigned char> getClassAttributes();
    std::vector<unsigned char> getInstanceAttributes();

private:
    NippaClient* client;
};

class MessageRouterObject {
public:
    explicit MessageRouterObject(NippaClient* client) : client(client) {}
    virtual ~MessageRouterObject() = default;

    ObjectList getObjectList();
    uint16_t getNumberAvailable();
    uint16_t getNumberActive();
    std::vector<uint16_t> getActiveConnections();

private:
    NippaClient* client;
};

class AssemblyObject {
public:
    explicit AssemblyObject(NippaClient* client) : client(client) {}
    virtual ~AssemblyObject() = default;

    std::vector<unsigned char> getInstance(int instance);
    void setInstance(int instance, std::vector<unsigned char>& data);

private:
    NippaClient* client;
};

class TcpIpInterfaceObject {
public:
    explicit TcpIpInterfaceObject(NippaClient* client) : client(client) {}
    virtual ~TcpIpInterfaceObject() = default;

    InterfaceStatus getStatus();
    InterfaceCapability getConfigurationCapability();
    PhysicalLinkPath getPhysicalLinkObject();
    void setConfigurationControl(const InterfaceControlFlags& flags);
    void setInterfaceConfiguration(const NetworkInterfaceConfiguration& configuration);

private:
    NippaClient* client;
};

}  // namespace ObjectLibrary
}  // namespace Ostra::Net::Nippa
