/*
 * Collects the texts with which the device describes itself to a client: model, host name, MAC
 * address, versions, ports, addresses and alias. Values are read from the system or from files on
 * each call and nothing is cached, so a changed file shows in the next answer. The readers report
 * failure as an empty string, which leaves an empty field in the composed lists and keeps the
 * position of the others. File paths go through devicePath.
 */
#include "DeviceIdentity.h"

#include "Files.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <libudev.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef VELDRA_MODEL_SETTING
// Applies when the build defines no setting. A value starting with "ZQ-" is reported as it stands;
// any other makes modelNameFor probe the hardware.
#define VELDRA_MODEL_SETTING "ZQ-3900M"
#endif

namespace agent {

namespace {

// Four parts separated by "$": service names, their ports in the same order, IPv6 addresses and
// alias. buildServiceList fills the numbered marks.
constexpr const char* kServiceTemplate = "HTTP/HTTPS/OPC UA/MQTT$80/8843/?*@1/?*@2$?*@3$?*@4";

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value)
{
    const size_t at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), value);
}

void removeAll(std::string& text, const std::string& token)
{
    // The search resumes at the place of the erasure, so a token formed by the joined ends is
    // removed too. The token must not be empty, or the loop would never end.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.erase(at, token.size());
}

// The first line holding "Version " with every `token` removed, at most 63
// characters, as `grep "Version " | sed 's/<token>//g' | head -1` gives it.
std::string versionOf(const std::string& fixedPath, const std::string& token)
{
    std::ifstream in(devicePath(fixedPath));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Version ") == std::string::npos)
            continue;
        removeAll(line, token);
        // The line break counts towards the 63 characters: a line of 62 keeps it, a longer one is
        // cut and loses it. readVersions strips it afterwards.
        line += '\n';
        return line.substr(0, 63);
    }
    return {};
}

std::string digitsOnly(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    return digits;
}

class InterfaceList {
public:
    InterfaceList() { ok_ = ::getifaddrs(&list_) == 0; }
    ~InterfaceList()
    {
        // The list is freed only if getifaddrs succeeded in filling it.
        if (ok_)
            ::freeifaddrs(list_);
    }
    // Not copyable, because two owners would free the same list twice.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
    bool ok() const { return ok_; }
    const ifaddrs* first() const { return ok_ ? list_ : nullptr; }

private:
    ifaddrs* list_ = nullptr;
    bool ok_ = false;
};

}  // namespace

std::string withoutLineBreaks(std::string text)
{
    removeAll(text, "\r");
    removeAll(text, "\n");
    return text;
}

std::string modelFromHardware(bool hasEth1, bool has4gModule)
{
    if (hasEth1)
        return has4gModule ? "ZQ-3100MX-4GE/4GC" : "ZQ-3100M";
    return has4gModule ? "ZQ-7400M-4GE/4GC" : "ZQ-7400(M)";
}

std::string detectModelName()
{
    return modelFromHardware(hasNetworkInterface("eth1"), hasUsbDevice("27c7", "0125"));
}

std::string modelNameFor(const std::string& setting)
{
    // compare also copes with a setting shorter than three characters, which simply does not
    // match.
    return withoutLineBreaks(setting.compare(0, 3, "ZQ-") == 0 ? setting : detectModelName());
}

std::string readModelName()
{
    return modelNameFor(VELDRA_MODEL_SETTING);
}

bool hasNetworkInterface(const std::string& name)
{
    InterfaceList interfaces;
    if (!interfaces.ok()) {
        std::fprintf(stderr, "Cannot get network interfaces.\n");
        return false;
    }
    for (const ifaddrs* entry = interfaces.first(); entry != nullptr; entry = entry->ifa_next) {
        // An interface can appear once per address, so the first match is enough; entries without
        // an address do not count.
        if (entry->ifa_addr != nullptr && name == entry->ifa_name)
            return true;
    }
    return false;
}

bool hasUsbDevice(const std::string& vendorId, const std::string& productId)
{
    udev* context = ::udev_new();
    if (context == nullptr) {
        std::fprintf(stderr, "Cannot create udev context.\n");
        return false;
    }
    bool found = false;
    udev_enumerate* enumeration = ::udev_enumerate_new(context);
    if (enumeration != nullptr) {
        ::udev_enumerate_add_match_subsystem(enumeration, "usb");
        ::udev_enumerate_scan_devices(enumeration);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, ::udev_enumerate_get_list_entry(enumeration))
        {
            udev_device* device = ::udev_device_new_from_syspath(context, ::udev_list_entry_get_name(entry));
            // A device can disappear between the scan and this lookup, so a null result is
            // skipped.
            if (device == nullptr)
                continue;
            const char* vendor = ::udev_device_get_sysattr_value(device, "idVendor");
            const char* product = ::udev_device_get_sysattr_value(device, "idProduct");
            // The attribute strings belong to the device and must be compared before it is
            // released. Entries lacking either attribute, such as USB interfaces, do not match.
            found = vendor != nullptr && product != nullptr && vendorId == vendor && productId == product;
            ::udev_device_unref(device);
            if (found)
                break;
        }
        ::udev_enumerate_unref(enumeration);
    }
    ::udev_unref(context);
    return found;
}

std::string readHostName()
{
    char name[256] = {};
    // The last byte is never offered to gethostname, so the name stays terminated even if it is
    // cut.
    if (::gethostname(name, 255) != 0)
        return {};
    return name;
}

std::string readMacAddress(const std::string& interfaceName)
{
    // ifr_name holds IFNAMSIZ bytes including the NUL. The copy below takes no NUL along and
    // relies on the zeroed request for it, so a longer name is refused.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ)
        return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ifreq request{};
    std::memcpy(request.ifr_name, interfaceName.c_str(), interfaceName.size());
    std::string mac;
    if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        // Six pairs of digits, five colons and the NUL make 12 + 5 + 1 = 18.
        char text[18];
        std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", bytes[0], bytes[1], bytes[2], bytes[3],
            bytes[4], bytes[5]);
        mac = text;
    }
    ::close(fd);
    return mac;
}

std::string localAddressOfSocket(int socket)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        std::perror("getsockname");
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

std::string interfaceOfSocket(int socket)
{
    // The server listens on all addresses, so the local end of the accepted socket tells which one
    // the client used; the interface carrying that address is the one wanted.
    const std::string local = localAddressOfSocket(socket);
    if (local.empty())
        return {};
    InterfaceList interfaces;
    if (!interfaces.ok()) {
        std::perror("getifaddrs");
        return {};
    }
    for (const ifaddrs* entry = interfaces.first(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        if (local == text)
            return entry->ifa_name;
    }
    return {};
}

std::string readVersions()
{
    // A missing file leaves its part empty but keeps the slashes, as in "1.2//3.4". The second
    // file uses another token: "Version :1.5" is found by "Version " and becomes "1.5".
    return withoutLineBreaks(versionOf("/app/Version.txt", "Version ") + "/" +
        versionOf("/app/Web/public/File/Version.txt", "Version :") + "/" +
        versionOf("/app/runtime/runtimever.txt", "Version "));
}

std::string ipv6AddressList()
{
    InterfaceList interfaces;
    if (!interfaces.ok()) {
        std::perror("getifaddrs");
        return {};
    }
    std::string list;
    for (const ifaddrs* entry = interfaces.first(); entry != nullptr; entry = entry->ifa_next) {
        // Loopback is left out, as no client elsewhere can reach the device through it.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6 ||
            std::strcmp(entry->ifa_name, "lo") == 0)
            continue;
        char host[NI_MAXHOST] = {};
        // One address that cannot be converted discards the whole list instead of returning part
        // of it.
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in6), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            return {};
        if (!list.empty())
            list += ';';
        list += host;
    }
    return list;
}

std::string readAlias()
{
    std::ifstream in(devicePath("/app/Web/public/File/Alias"));
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    return line;
}

std::string readOpcUaPort()
{
    std::ifstream in(devicePath("/app/runtime/project/plugin/server/UAServerConfig.xml"));
    std::string fields, line;
    bool inEndpoint = false;
    while (std::getline(in, line)) {
        // The range starts and ends on the lines themselves, like awk's /a/,/b/.
        if (!inEndpoint && line.find("<UaEndpoint") == std::string::npos)
            continue;
        // Affects only the next line: the closing line, or an element that opens and closes on one
        // line, is still examined below.
        inEndpoint = line.find("</UaEndpoint>") == std::string::npos;
        if (line.find("<Url>opc.tcp:") == std::string::npos)
            continue;
        size_t start = 0;
        for (int field = 1; field < 5 && start != std::string::npos; ++field) {
            const size_t next = line.find_first_of("/:", start);
            start = next == std::string::npos ? next : next + 1;
        }
        if (start != std::string::npos)
            fields += line.substr(start, line.find_first_of("/:", start) - start);
    }
    return digitsOnly(fields);
}

std::string readBrokerPort()
{
    std::ifstream in(devicePath("/app/MQTT/Broker/mosquitto.conf"));
    std::string port, line;
    while (std::getline(in, line)) {
        // The size test guards the access to line[4], and the required blank keeps longer option
        // names that begin with "port" from matching.
        if (line.compare(0, 4, "port") != 0 || line.size() < 5 || !std::isspace(static_cast<unsigned char>(line[4])))
            continue;
        // If only blanks follow, this is npos and the loop below does not run. "port 1883" starts
        // at 5 and gives "1883".
        size_t at = line.find_first_not_of(" \t\r\v\f", 4);
        while (at < line.size() && line[at] >= '0' && line[at] <= '9')
            port += line[at++];
    }
    return port;
}

std::string buildServiceList()
{
    // With ports 4840 and 1883, the second part becomes "80/8843/4840/1883"; without a broker port
    // it ends in "4840/".
    std::string list = kServiceTemplate;
    replaceFirst(list, "?*@1", readOpcUaPort());
    replaceFirst(list, "?*@2", readBrokerPort());
    replaceFirst(list, "?*@3", ipv6AddressList());
    replaceFirst(list, "?*@4", readAlias());
    return list;
}

}  // namespace agent
