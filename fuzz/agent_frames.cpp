// The agent's inbound frames: the first input byte picks a management
// command frame (split and dispatched as the TCP server does, on a device
// root in a temporary folder, with the system programs it starts replaced
// by ones that only succeed) or a discovery datagram (checked and answered
// as the discovery loop does).
#include "FuzzSupport.h"

#include "CommandServer.h"
#include "DeviceIdentity.h"
#include "Discovery.h"

#include <cstdlib>
#include <filesystem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static fuzz::Workspace workspace("agent");
static agent::CommandServer* server = nullptr;
static int connection = -1;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceStdout();
    ::setenv("GATEWAY_ROOT", (workspace.path() + "/root").c_str(), 1);
    for (const char* program : {"systemctl", "reboot", "mount", "umount", "sync"}) {
        workspace.write(std::string("bin/") + program, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(workspace.file(std::string("bin/") + program),
                                     std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (workspace.path() + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // A socket on the loopback interface stands for the client's connection.
    connection = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(connection, reinterpret_cast<sockaddr*>(&local), sizeof local);
    server = new agent::CommandServer(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* frame = reinterpret_cast<const char*>(data + 1);
    const size_t length = std::min<size_t>(size - 1, 1024);  // one read of the server
    if (data[0] & 1) {
        if (agent::isDiscoveryRequest(frame, length))
            agent::discoveryDatagram("ZQ-3900M$" + agent::readHostName() + "$" + agent::readMacAddress("lo") + "$1.0");
        return 0;
    }
    const agent::Request request = agent::parseRequest(frame, length);
    server->dispatch(connection, request.code, request.argument);
    server->releaseSession(connection);
    return 0;
}
