// The UDP discovery responder: a datagram beginning 0x0A 0x60 is answered
// by a 512-byte text of model, host name, MAC address of the arrival
// interface and versions, sent through that interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent {

struct DiscoveryEndpoints {
    uint16_t port = 1082;
    uint16_t replyPort = 10820;
    std::string replyAddress = "255.255.255.255";
};

bool isDiscoveryRequest(const char* data, size_t size);
// The reply datagram: the text, cut to 511 characters, NUL-padded to 512.
std::string discoveryDatagram(const std::string& text);

// Runs the discovery loop for the life of the process; a set-up or
// receive/send failure ends the process with status 1.
[[noreturn]] void runDiscovery(const DiscoveryEndpoints& endpoints, const std::string& modelName,
    const std::string& versions);

}  // namespace agent
