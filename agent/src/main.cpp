// veldra-agent: answers the PC utility's discovery broadcasts and serves its
// management commands.
//
// The ports are fixed by the protocol. Tests move them with environment
// variables read once here: VELDRA_AGENT_TCP_PORT (1849),
// VELDRA_AGENT_UDP_PORT (1082), VELDRA_AGENT_UDP_REPLY_PORT (10820) and
// VELDRA_AGENT_UDP_REPLY_ADDRESS (255.255.255.255).
#include "CommandServer.h"
#include "DeviceIdentity.h"
#include "DeviceUpdate.h"
#include "Discovery.h"
#include "Files.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

uint16_t portSetting(const char* name, uint16_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 && value < 65536 ? static_cast<uint16_t>(value) : fallback;
}

}  // namespace

int main()
{
    // The folders updates write to: an update cut short is undone.
    std::vector<std::string> updated;
    for (const char* folder : {"/app/runtime", "/app/Web", "/app/MQTT", "/app/Certificates"})
        updated.push_back(agent::devicePath(folder));
    agent::DeviceUpdate::recoverInterrupted(updated);

    const uint16_t commandPort = portSetting("VELDRA_AGENT_TCP_PORT", 1849);
    std::thread([commandPort] {
        static agent::CommandServer server(commandPort);
        server.run();
    }).detach();

    agent::DiscoveryEndpoints endpoints;
    endpoints.port = portSetting("VELDRA_AGENT_UDP_PORT", endpoints.port);
    endpoints.replyPort = portSetting("VELDRA_AGENT_UDP_REPLY_PORT", endpoints.replyPort);
    if (const char* address = std::getenv("VELDRA_AGENT_UDP_REPLY_ADDRESS"); address != nullptr && *address != '\0')
        endpoints.replyAddress = address;
    agent::runDiscovery(endpoints, agent::readModelName(), agent::readVersions());
}
