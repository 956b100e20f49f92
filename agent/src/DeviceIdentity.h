// What the agent tells the PC utility about the device: model, host name,
// MAC address, versions, IPv6 addresses, alias and the service list. Nothing
// is cached; every call reads the system and the files anew.
#pragma once

#include <string>

namespace agent {

// The model name: the build-time setting when it begins with "ZQ-", else
// detected from the hardware; carriage returns and line feeds removed.
std::string readModelName();
std::string modelNameFor(const std::string& setting);
std::string detectModelName();
// The detection table: "eth1" present, 4G module present.
std::string modelFromHardware(bool hasEth1, bool has4gModule);

bool hasNetworkInterface(const std::string& name);
bool hasUsbDevice(const std::string& vendorId, const std::string& productId);

std::string readHostName();
// "xx:xx:xx:xx:xx:xx", or empty when the interface has no readable address.
std::string readMacAddress(const std::string& interfaceName);
// The interface that owns the local IPv4 address of a connected socket.
std::string interfaceOfSocket(int socket);
// The local IPv4 address of a connected socket, dotted; empty on failure.
std::string localAddressOfSocket(int socket);

// system "/" web "/" runtime version.
std::string readVersions();
std::string ipv6AddressList();
std::string readAlias();
std::string readOpcUaPort();
// The digits after every "port" line of the broker's configuration, run
// together; empty without such a line or file.
std::string readBrokerPort();
std::string buildServiceList();

// Every carriage return and line feed removed.
std::string withoutLineBreaks(std::string text);

}  // namespace agent
