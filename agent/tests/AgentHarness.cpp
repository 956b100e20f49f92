#include "AgentHarness.h"

#include "Password.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace agenttest {

using testsupport::ProcessOptions;

namespace {

const char* const kFakeProgram = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$GATEWAY_ROOT/commands.log\"\n";
const char* const kFakeMount =
    "#!/bin/sh\necho \"mount $*\" >> \"$GATEWAY_ROOT/commands.log\"\n"
    "echo \"$1 $2 vfat rw 0 0\" >> \"$GATEWAY_ROOT/etc/mtab\"\n";

}  // namespace

AgentDevice::AgentDevice()
    : tcpPort_(testsupport::freeLoopbackPort())
    , udpPort_(testsupport::freeLoopbackPort())
    , replyPort_(testsupport::freeLoopbackPort())
{
    for (const char* folder : {"/app/Web/public/File", "/app/Web/cgi-bin", "/app/Web/Temporary/File",
             "/app/runtime/project", "/app/MQTT/Broker", "/dev/shm", "/mnt/SD", "/etc", "/bin"})
        std::filesystem::create_directories(path(folder));
    write("/app/Web/public/File/VELDRAUtility", agent::passwordDigestHex(kPassword));
    for (const char* program : {"systemctl", "reboot"}) {
        write(std::string("/bin/") + program, kFakeProgram);
        ::chmod(path(std::string("/bin/") + program).c_str(), 0755);
    }
    write("/bin/mount", kFakeMount);
    ::chmod(path("/bin/mount").c_str(), 0755);
    write("/etc/mtab", "");
}

AgentDevice::~AgentDevice()
{
    agent_.reset();
    if (setRoot_)
        ::unsetenv("GATEWAY_ROOT");
}

std::string AgentDevice::path(const std::string& fixedPath) const { return root_.path() + fixedPath; }

void AgentDevice::write(const std::string& fixedPath, const std::string& content) const
{
    root_.write(fixedPath.substr(1), content);
}

std::string AgentDevice::read(const std::string& fixedPath) const { return testsupport::readFile(path(fixedPath)); }

bool AgentDevice::exists(const std::string& fixedPath) const
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path(fixedPath), ec));
}

std::string AgentDevice::commandLog() const { return read("/commands.log"); }

void AgentDevice::useRootInThisProcess()
{
    ::setenv("GATEWAY_ROOT", root_.path().c_str(), 1);
    setRoot_ = true;
}

void AgentDevice::start()
{
    startWrapped({VELDRA_AGENT_PROGRAM});
}

void AgentDevice::stop()
{
    agent_.reset();
}

void AgentDevice::startWithSmallFileSystem(const std::string& fixedPath, const std::string& size)
{
    startWrapped({"unshare", "--mount", "--propagation", "private", "sh", "-c",
        "command -p mount -t tmpfs -o size=" + size + " tmpfs \"$0\" && exec \"$1\"", path(fixedPath),
        VELDRA_AGENT_PROGRAM});
}

void AgentDevice::startWithoutRawNetworkCapability()
{
    startWrapped({"setpriv", "--bounding-set", "-net_raw", VELDRA_AGENT_PROGRAM}, path("/agent.stderr"));
}

int AgentDevice::waitForEnd(std::chrono::milliseconds timeout)
{
    return agent_->wait(timeout);
}

bool AgentDevice::canMakeSmallFileSystems()
{
    testsupport::ProcessOptions options;
    options.stdoutFile = options.stderrFile = "/dev/null";
    testsupport::Process probe({"unshare", "--mount", "--propagation", "private", "true"}, options);
    return probe.wait(std::chrono::seconds(10)) == 0;
}

std::string AgentDevice::agentView(const std::string& fixedPath) const
{
    return "/proc/" + std::to_string(agent_->pid()) + "/root" + path(fixedPath);
}

void AgentDevice::startWrapped(std::vector<std::string> argv, const std::string& stderrFile)
{
    ProcessOptions options;
    options.stderrFile = stderrFile;
    options.env["GATEWAY_ROOT"] = root_.path();
    options.env["PATH"] = path("/bin") + ":" + std::getenv("PATH");
    options.env["VELDRA_AGENT_TCP_PORT"] = std::to_string(tcpPort_);
    options.env["VELDRA_AGENT_UDP_PORT"] = std::to_string(udpPort_);
    options.env["VELDRA_AGENT_UDP_REPLY_PORT"] = std::to_string(replyPort_);
    options.env["VELDRA_AGENT_UDP_REPLY_ADDRESS"] = "127.0.0.1";
    agent_ = std::make_unique<testsupport::Process>(argv, options);
}

AgentClient::AgentClient(int port, const char* sourceAddress)
{
    const bool connected = testsupport::waitFor([&] {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sourceAddress != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Each request must leave at once, not wait behind an unanswered one.
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return true;
        }
        ::close(fd_);
        fd_ = -1;
        return false;
    }, std::chrono::seconds(30));
    if (!connected)
        throw std::runtime_error("agent does not accept connections");
}

AgentClient::~AgentClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void AgentClient::send(const std::string& bytes)
{
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("send failed");
}

std::string AgentClient::receive(std::chrono::milliseconds timeout)
{
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return "<no reply>";
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "<closed>";
}

std::string AgentClient::request(const std::string& bytes, std::chrono::milliseconds timeout)
{
    send(bytes);
    return receive(timeout);
}

bool AgentClient::closedByPeer()
{
    pollfd waiting{fd_, POLLIN, 0};
    char byte;
    return ::poll(&waiting, 1, 30000) > 0 && ::recv(fd_, &byte, 1, 0) == 0;
}

bool AgentClient::nothingPending()
{
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool sentNoReply(AgentClient& client, AgentClient& later, const std::string& request)
{
    client.send(request);
    return later.request("0x60002") == "0x60020" && client.nothingPending();
}

std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().string().substr(folder.size());
        if (it->is_symlink())
            tree[name] = "link to " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[name] = "folder";
        else
            tree[name] = testsupport::readFile(it->path().string());
    }
    return tree;
}

bool shell(const std::string& commandLine)
{
    const int status = std::system(commandLine.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace agenttest
