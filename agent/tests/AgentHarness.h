// The agent under test: a device root in a temp folder (GATEWAY_ROOT), fake
// systemctl, reboot and mount programs first on PATH that only log their
// arguments, the real veldra-agent as a child process on free loopback
// ports, and TCP/UDP clients that speak its protocol.
#pragma once

#include "testsupport/Support.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace agenttest {

constexpr const char* kPassword = "s3cret pass";

class AgentDevice {
public:
    AgentDevice();
    ~AgentDevice();

    // Path of a fixed device path inside the test root.
    std::string path(const std::string& fixedPath) const;
    // Writes a file under the root, creating folders.
    void write(const std::string& fixedPath, const std::string& content) const;
    std::string read(const std::string& fixedPath) const;
    bool exists(const std::string& fixedPath) const;
    // Lines the fake programs logged ("systemctl restart zq-runtime.service").
    std::string commandLog() const;

    void start();
    // Ends the agent at once (SIGKILL), as a power cut or a crash would.
    void stop();
    // Starts the agent in a mount namespace of its own with a tmpfs of `size`
    // (mount's size option) at `fixedPath`, seen from here through agentView.
    void startWithSmallFileSystem(const std::string& fixedPath, const std::string& size);
    // Whether this machine lets the tests make such a namespace (root, and
    // a root folder whose mounts can be made private: not inside a chroot).
    static bool canMakeSmallFileSystems();
    // Starts the agent without the capability CAP_NET_RAW, its standard
    // error going to the file "/agent.stderr" of the root. Its discovery loop
    // can then bind its socket to the arrival device for a reply but not take
    // it off again: the agent ends after its first discovery reply.
    void startWithoutRawNetworkCapability();
    // Waits for the agent to end: its exit status, or -1 when it still runs
    // after `timeout`.
    int waitForEnd(std::chrono::milliseconds timeout);
    // A path as the running agent sees it.
    std::string agentView(const std::string& fixedPath) const;
    int tcpPort() const { return tcpPort_; }
    int udpPort() const { return udpPort_; }
    int replyPort() const { return replyPort_; }

    // Sets GATEWAY_ROOT of this test process to the root while it lives.
    void useRootInThisProcess();

private:
    testsupport::TempDir root_;
    int tcpPort_;
    int udpPort_;
    int replyPort_;
    bool setRoot_ = false;
    void startWrapped(std::vector<std::string> argv, const std::string& stderrFile = {});
    std::unique_ptr<testsupport::Process> agent_;
};

class AgentClient {
public:
    // Connects, retrying while the agent starts; from `sourceAddress` (a
    // loopback address) when given.
    explicit AgentClient(int port, const char* sourceAddress = nullptr);
    ~AgentClient();
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    void send(const std::string& bytes);
    // Sends and waits for the reply ("<no reply>" after `timeout`).
    std::string request(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::minutes(2));
    std::string receive(std::chrono::milliseconds timeout = std::chrono::minutes(2));
    // True when the agent closes the connection (read returns 0).
    bool closedByPeer();
    // True when no reply bytes are waiting.
    bool nothingPending();

private:
    int fd_ = -1;
};

// Sends a request without reply on `client`, then proves with a request on
// `later` (connected after `client`) that the agent handled it and sent
// nothing.
bool sentNoReply(AgentClient& client, AgentClient& later, const std::string& request);

// Every entry below `folder` by its path after `folder`, with a file's
// content, "folder" or "link to <target>".
std::map<std::string, std::string> snapshot(const std::string& folder);

// Runs a command line for fixtures (archives, certificates); true on status 0.
bool shell(const std::string& commandLine);

}  // namespace agenttest
