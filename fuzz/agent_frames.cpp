// The agent's inbound frames, as a session: an input is a sequence of steps
// run on a fresh device root in a temporary folder (the management password
// is "fuzz"), with the system programs the agent starts, the update script's
// bash included, replaced by ones that only succeed; tar and unzip are the
// real ones. A step is
//   frame      a management command from one of two connections, split and
//              dispatched as the TCP server does;
//   upload     a file put where the prepared operation's link /mnt/sftp
//              points, as the PC utility's SFTP client does: raw bytes, or
//              a tar archive built from the members the input describes (so
//              the finish steps of import, merge, certificate installation
//              and firmware update run on hostile members that tar takes);
//   close      a connection ending, which releases its session lock;
//   discovery  a datagram checked and answered as the discovery loop does.
// Invariants: no link and no set-user-ID or set-group-ID bit ever reaches
// /app, and a finish step that answers failure leaves /app as it was.
#include "agent_sandbox.h"

#include "CommandServer.h"
#include "DeviceIdentity.h"
#include "Discovery.h"
#include "Password.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fuzz::Workspace& workspace = fuzz::agentWorkspace("agent");
std::string root;
int connections[2] = {-1, -1};

constexpr size_t kFrameLimit = 1024;  // one read of the server
constexpr size_t kMaxMembers = 16;
constexpr size_t kBlock = 512;

enum Step : uint8_t { kFrame = 0, kUpload = 1, kClose = 2, kDiscovery = 3 };

// The device as the fuzzer finds it at the start of every input.
const std::pair<const char*, const char*> kDeviceFiles[] = {
    {"/app/Web/public/File/WebSecure.json", R"({"Connection": {"Https": true, "cert": "old.crt", "key": "old.key"}})"},
    {"/app/Web/public/File/ComPortInterfaceSetting.json", R"({"COM1": {"DevicePath": "/dev/ttyS1", "BaudRate": 9600}})"},
    {"/app/Web/public/File/AccountSetting.json", R"({"admin": "x"})"},
    {"/app/Web/public/File/Version.txt", "1.0"},
    {"/app/Web/public/File/IoT_Platform/mosquitto.conf", "port 1883\n"},
    {"/app/Web/Temporary/File/.keep", ""},
    {"/app/Web/cgi-bin/index.cgi", "cgi"},
    {"/app/runtime/project/project.xml", "<Project/>"},
    {"/app/runtime/project/plugin/server/UAServerConfig.xml",
        "<OpcServerConfig><UaServerConfig><ServerName>@[NodeName]</ServerName></UaServerConfig></OpcServerConfig>"},
    {"/app/MQTT/Broker/mosquitto.conf", "port 8883\ncertfile /old/b.crt\nkeyfile /old/b.key\n"},
    {"/app/MQTT/Broker/acl", "topic #\n"},
    {"/app/Certificates/HTTPS/key/old.key", "K"},
    {"/app/Certificates/HTTPS/certs/old.crt", "C"},
    {"/app/Certificates/OPCUA/pkiserver/own/private/old.pem", "K"},
    {"/app/Certificates/OPCUA/pkiserver/own/certs/old.der", "C"},
    {"/app/Certificates/MQTT/broker/private/old.key", "K"},
    {"/app/Certificates/MQTT/broker/certs/old.crt", "C"},
    {"/app/Certificates/MQTT/client/private/old.key", "K"},
    {"/app/Certificates/MQTT/client/certs/old.crt", "C"},
    {"/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt", "A"},
    {"/mnt/SD/Datalog/log.csv", "t,v\n"},
    {"/etc/mtab", ""},
};

const char* const kUploadNames[] = {"upload.tar", "zq-arm64-update.tar", "upload.zip", "second.tar"};

void writeDeviceFile(const std::string& fixedPath, const std::string& content)
{
    const fs::path path = root + fixedPath;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void resetDevice()
{
    std::error_code ignored;
    fs::remove_all(root, ignored);
    for (const auto& [path, content] : kDeviceFiles)
        writeDeviceFile(path, content);
    writeDeviceFile("/app/Web/public/File/VELDRAUtility", agent::passwordDigestHex("fuzz"));
    fs::create_directories(root + "/dev/shm");
}

// Every entry below `folder`: a file's mode and content, "folder" or
// "link".
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        std::string& entry = tree[it->path().string().substr(folder.size())];
        if (S_ISLNK(info.st_mode)) {
            entry = "link";
        } else if (S_ISDIR(info.st_mode)) {
            entry = "folder " + std::to_string(info.st_mode & 07777);
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            entry = std::to_string(info.st_mode & 07777) + " " + content.str();
        }
    }
    return tree;
}

[[noreturn]] void fail(const std::string& why)
{
    fuzz::agentFail("agent_frames", why);
}

void checkNoLinkOrSetIdBit()
{
    std::error_code error;
    for (fs::recursive_directory_iterator it(root + "/app", error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode))
            fail("a link reached the device: " + it->path().string());
        if ((info.st_mode & (S_ISUID | S_ISGID)) != 0)
            fail("a set-ID bit reached the device: " + it->path().string());
    }
}

// A ustar archive of the members the input describes.
class TarBuilder {
public:
    void add(char type, mode_t mode, std::string name, const std::string& content)
    {
        char header[kBlock] = {};
        name.resize(std::min<size_t>(name.size(), 99));
        std::memcpy(header, name.data(), name.size());
        std::snprintf(header + 100, 8, "%07o", static_cast<unsigned>(mode & 07777));
        std::snprintf(header + 108, 8, "%07o", 0u);
        std::snprintf(header + 116, 8, "%07o", 0u);
        const bool carriesData = type == '0';
        std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(carriesData ? content.size() : 0));
        std::snprintf(header + 136, 12, "%011o", 0u);
        header[156] = type;
        if (!carriesData) {
            const size_t length = std::min<size_t>(content.size(), 99);
            std::memcpy(header + 157, content.data(), length);
        }
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char byte : header)
            sum += byte;
        std::snprintf(header + 148, 8, "%06o", sum);
        archive_.append(header, kBlock);
        if (carriesData) {
            archive_ += content;
            archive_.append((kBlock - content.size() % kBlock) % kBlock, '\0');
        }
    }
    std::string finish()
    {
        archive_.append(2 * kBlock, '\0');
        return archive_;
    }

private:
    std::string archive_;
};

std::string buildTar(fuzz::ChunkReader& input)
{
    static const char kTypes[] = {'0', '0', '5', '2', '1'};
    static const mode_t kModes[] = {0644, 0755, 0600, 04755};
    TarBuilder tar;
    const size_t count = input.byte() % (kMaxMembers + 1);
    for (size_t i = 0; i < count && !input.empty(); ++i) {
        const uint8_t kind = input.byte();
        const std::string name = input.next();
        tar.add(kTypes[kind % sizeof kTypes], kModes[(kind / sizeof kTypes) % 4], name, input.next());
    }
    return tar.finish();
}

// Puts an uploaded file where /mnt/sftp points, when a prepare step linked it.
void upload(fuzz::ChunkReader& input)
{
    const uint8_t choice = input.byte();
    std::string name = choice % 5 < 4 ? kUploadNames[choice % 5] : input.next();
    const std::string content = input.byte() & 1 ? buildTar(input) : input.next();
    const std::string link = root + "/mnt/sftp";
    struct stat info {};
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || ::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return;
    std::ofstream(link + "/" + name, std::ios::binary | std::ios::trunc) << content;
}

void frame(agent::CommandServer& server, int socket, const std::string& bytes)
{
    const agent::Request request = agent::parseRequest(bytes.data(), std::min(bytes.size(), kFrameLimit));
    const bool finishing = request.code.size() == 7 && request.code.compare(3, 4, "0003") == 0;
    const auto before = finishing ? snapshot(root + "/app") : std::map<std::string, std::string>();
    const std::optional<std::string> reply = server.dispatch(socket, request.code, request.argument);
    if (finishing && reply && (*reply == request.code.substr(0, 3) + "0021" ||
                                  *reply == request.code.substr(0, 3) + "0022") &&
        snapshot(root + "/app") != before)
        fail("the failed step " + request.code + " changed the device");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceStdout();
    root = workspace.path() + "/root";
    ::setenv("GATEWAY_ROOT", root.c_str(), 1);
    for (const char* program : {"systemctl", "reboot", "mount", "umount", "sync", "bash"}) {
        workspace.write(std::string("bin/") + program, "#!/bin/sh\nexit 0\n");
        fs::permissions(workspace.file(std::string("bin/") + program), fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (workspace.path() + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // Sockets on the loopback interface stand for the clients' connections.
    for (int& connection : connections) {
        connection = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(connection, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    resetDevice();
    agent::CommandServer server(0);
    fuzz::ChunkReader input(data, size);
    while (!input.empty()) {
        const uint8_t op = input.byte();
        const int socket = connections[(op >> 2) & 1];
        switch (op & 3) {
        case kFrame:
            frame(server, socket, input.next());
            break;
        case kUpload:
            upload(input);
            break;
        case kClose:
            server.releaseSession(socket);
            break;
        case kDiscovery: {
            const std::string datagram = input.next();
            if (agent::isDiscoveryRequest(datagram.data(), std::min(datagram.size(), kFrameLimit)))
                agent::discoveryDatagram("ZQ-3900M$" + agent::readHostName() + "$" + agent::readMacAddress("lo") + "$1.0");
            break;
        }
        }
    }
    checkNoLinkOrSetIdBit();
    return 0;
}
