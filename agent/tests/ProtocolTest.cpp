// The running agent over loopback: discovery, request parsing, the password
// check, the session lock and the client limit.
#include "AgentHarness.h"
#include "CommandServer.h"
#include "DeviceIdentity.h"
#include "Password.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <memory>
#include <vector>

namespace {

using agenttest::AgentClient;
using agenttest::AgentDevice;
using agenttest::kPassword;
using agenttest::sentNoReply;

const std::string kPw = std::string("$") + kPassword;

TEST(Password, DigestIsLowerCaseHexOfSha256)
{
    EXPECT_EQ(agent::passwordDigestHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(agent::passwordDigestHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Request, SplitsAtDollarAndEndsAtNul)
{
    struct Case {
        std::string bytes, code, argument;
    };
    const std::vector<Case> cases = {
        {"0x60001", "0x60001", ""},
        {"0x40001$", "0x40001", ""},
        {"0x40001$pw$x$y", "0x40001", "pw"},
        {std::string("0x40001$p\0w", 11), "0x40001", "p"},
        {std::string("\0" "0x60001", 8), "", ""},
    };
    for (const Case& c : cases) {
        const agent::Request request = agent::parseRequest(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(request.code, c.code) << c.bytes;
        EXPECT_EQ(request.argument, c.argument) << c.bytes;
    }
}

class RunningAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.write("/app/Version.txt", "Version 1.2.3\n");
        device.write("/app/Web/public/File/Version.txt", "Version : 2.0\n");
        device.write("/app/runtime/runtimever.txt", "Version 3.1\n");
        device.start();
    }
    AgentDevice device;
};

// A UDP socket on the loopback port the agent answers to.
class ReplyListener {
public:
    explicit ReplyListener(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~ReplyListener() { ::close(fd_); }
    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    void sendTo(int port, const std::string& bytes)
    {
        const sockaddr_in address = loopback(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    std::string receive(int timeoutMs = 30000)
    {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0)
            return {};
        char buffer[2048];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
};

// The agent has bound its discovery port once the kernel lists a UDP socket
// on it (looking, not binding, so the agent's own bind is never disturbed).
bool discoveryBound(int port)
{
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port);
    return testsupport::readFile("/proc/net/udp").find(local) != std::string::npos;
}

TEST_F(RunningAgent, DiscoveryAnswersOnlyRequestsBeginningLineFeedGraveAccent)
{
    ASSERT_TRUE(testsupport::waitFor([&] { return discoveryBound(device.udpPort()); }, std::chrono::seconds(30)));
    ReplyListener listener(device.replyPort());
    listener.sendTo(device.udpPort(), "\x0a");
    listener.sendTo(device.udpPort(), "\x0a\x61");
    listener.sendTo(device.udpPort(), "hello");
    listener.sendTo(device.udpPort(), "\x0a\x60 anything after");
    const std::string reply = listener.receive();
    ASSERT_EQ(reply.size(), 512u);
    const std::string text = reply.substr(0, reply.find('\0'));
    EXPECT_EQ(text, "ZQ-3900M$" + agent::readHostName() + "$00:00:00:00:00:00$1.2.3/ 2.0/3.1");
    EXPECT_EQ(reply.find_first_not_of('\0', text.size()), std::string::npos);

    // A second request is answered too; nothing else was.
    listener.sendTo(device.udpPort(), "\x0a\x60");
    EXPECT_EQ(listener.receive(), reply);
    EXPECT_EQ(listener.receive(0), "");
}

// A failure that ends the agent from one of its threads while the other is
// serving ends it with status 1 at once, and nothing the busy thread uses
// is torn down under it. Here the discovery loop fails after its reply
// (without CAP_NET_RAW it cannot take its socket off the device again)
// while clients keep the command server busy, with an address in its
// password throttle table.
TEST(AgentEnd, FailingDiscoveryEndsTheAgentWhileCommandsAreServed)
{
    constexpr int kRounds = 3;
    constexpr int kBusyClients = 3;
    for (int round = 0; round < kRounds; ++round) {
        AgentDevice device;
        device.startWithoutRawNetworkCapability();
        ASSERT_TRUE(testsupport::waitFor([&] { return discoveryBound(device.udpPort()); }, std::chrono::seconds(30)));
        AgentClient guesser(device.tcpPort(), "127.0.0.2");
        ASSERT_EQ(guesser.request("0xA0001$wrong"), "0xA0012");

        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        for (int i = 0; i < kBusyClients; ++i) {
            busy.emplace_back([&] {
                AgentClient client(device.tcpPort());
                try {
                    while (!stop && client.request("0x60002", std::chrono::seconds(1)) == "0x60020") {
                    }
                } catch (const std::runtime_error&) {
                    // The agent ended while a request was being sent.
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ReplyListener listener(device.replyPort());
        listener.sendTo(device.udpPort(), "\x0a\x60");
        const int status = device.waitForEnd(std::chrono::seconds(20));
        stop = true;
        for (std::thread& thread : busy)
            thread.join();
        const std::string errors = device.read("/agent.stderr");
        ASSERT_EQ(status, 1) << errors;
        EXPECT_NE(errors.find("setsockopt SO_BINDTODEVICE failed"), std::string::npos) << errors;
        ASSERT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    }
}

TEST_F(RunningAgent, InformationAndUnknownCodes)
{
    AgentClient client(device.tcpPort());
    EXPECT_EQ(client.request("0x60001"),
        "0x60010##ZQ-3900M$" + agent::readHostName() + "$00:00:00:00:00:00$1.2.3/ 2.0/3.1$80");
    EXPECT_EQ(client.request("0x60001$a$b"), client.request("0x60001"));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0x60002", "0x60020"},
        {"0xA0002", "0xA0020"},
        {"0xC0002", "0xC0020"},
        {"0xC0102", "0xC0120"},
        {"ExHUM02", "ExHUM20"},
        {"0x60001\n", "0x00000"},
        {"0x60001 ", "0x00000"},
        {std::string("\0" "0x60001", 8), "0x00000"},
        {"x", "0x00000"},
        {"0x6000", "0x00000"},
        {"0x10004", "0x00000"},
        {"0x10003", "0x00000"},  // not the holder
        {std::string(1024, 'A'), "0x00000"},
    };
    for (const auto& [request, reply] : cases)
        EXPECT_EQ(client.request(request), reply) << request;

    const std::string list = client.request("0xC0001");
    EXPECT_EQ(list.rfind("0xC0010##HTTP/HTTPS/OPC UA/MQTT$80/8843//$", 0), 0u) << list;
    EXPECT_EQ(client.request("0xC0101"), list);
}

TEST_F(RunningAgent, PasswordIsCheckedAgainstTheDigestFile)
{
    AgentClient client(device.tcpPort());
    EXPECT_EQ(client.request("0xB0001$wrong"), "0xB0012");
    EXPECT_EQ(client.request("0x40001"), "0x40012");
    EXPECT_EQ(client.request("0xA0001$" + std::string(kPassword) + " "), "0xA0012");
    EXPECT_EQ(device.commandLog(), "");

    EXPECT_EQ(client.request("0xB0001" + kPw), "0xB0010");
    EXPECT_EQ(device.commandLog(),
        "systemctl stop zq-runtime.service\nsystemctl stop zq-broker.service\n"
        "systemctl stop zq-lumoraService.service\n");

    // A line end after the digest makes every check fail.
    device.write("/app/Web/public/File/VELDRAUtility", agent::passwordDigestHex(kPassword) + "\n");
    EXPECT_EQ(client.request("0xB0001" + kPw), "0xB0012");
    EXPECT_EQ(client.request("0x20001" + kPw), "0x20012");
}

TEST_F(RunningAgent, LockRefusesOtherPreparesAndCertificatePreparesTakeItOver)
{
    device.write("/app/Web/cgi-bin/run.cgi", "x");
    AgentClient a(device.tcpPort());
    auto b = std::make_unique<AgentClient>(device.tcpPort());
    ASSERT_EQ(a.request("0x20001" + kPw), "0x20010");
    EXPECT_EQ(b->request("0x20001$wrong"), "0x20011");  // busy: no password check
    EXPECT_EQ(a.request("0x90001" + kPw), "0x90011");  // the holder too
    EXPECT_EQ(b->request("0x30001"), "0x30011");
    EXPECT_TRUE(sentNoReply(*b, a, "0x40003"));
    EXPECT_EQ(b->request("0x10003"), "0x00000");
    EXPECT_TRUE(sentNoReply(a, *b, "0x20002"));

    EXPECT_EQ(b->request("Hx30001" + kPw), "Hx30010");
    EXPECT_TRUE(sentNoReply(a, *b, "0x40003"));
    EXPECT_TRUE(sentNoReply(a, *b, "0x20003"));
    EXPECT_TRUE(device.exists("/dev/shm/project"));  // the former holder's folder stays

    // The new holder disconnects: its staging folder and the link go.
    EXPECT_TRUE(device.exists("/dev/shm/cert_tmp"));
    b.reset();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return !device.exists("/dev/shm/cert_tmp") && !device.exists("/mnt/sftp"); }));
    EXPECT_EQ(a.request("0x90001" + kPw), "0x90010");
}

TEST_F(RunningAgent, AppliedOperationKeepsTheLockUntilFreedOrDisconnected)
{
    auto a = std::make_unique<AgentClient>(device.tcpPort());
    ASSERT_EQ(a->request("0x40001" + kPw), "0x40010");
    EXPECT_EQ(a->request("0x40003"), "0x40021");  // nothing uploaded
    EXPECT_FALSE(device.exists("/dev/shm/proj_tmp"));
    EXPECT_EQ(a->request("0x90001" + kPw), "0x90011");
    EXPECT_EQ(a->request("0x20003"), "0x20020");
    EXPECT_EQ(a->request("0x90001" + kPw), "0x90010");
    EXPECT_TRUE(device.exists("/dev/shm/merge"));

    {
        AgentClient later(device.tcpPort());
        EXPECT_EQ(later.request("0x90001" + kPw), "0x90011");
    }
    a = std::make_unique<AgentClient>(device.tcpPort());
    EXPECT_TRUE(testsupport::waitFor([&] { return !device.exists("/dev/shm/merge"); }));
    EXPECT_EQ(a->request("0x40001" + kPw), "0x40010");
}

TEST_F(RunningAgent, DataLogIsOnlyLinkedAndNeverRemoved)
{
    auto a = std::make_unique<AgentClient>(device.tcpPort());
    device.write("/mnt/old/x", "");
    ASSERT_EQ(::symlink(device.path("/mnt/old").c_str(), device.path("/mnt/sftp").c_str()), 0);
    EXPECT_EQ(a->request("0x30001"), "0x30011");  // no data-log folder
    EXPECT_FALSE(device.exists("/mnt/sftp"));

    device.write("/mnt/SD/Datalog/log.csv", "1,2\n");
    ASSERT_EQ(a->request("0x30001"), "0x30010");
    EXPECT_EQ(device.read("/mnt/sftp/log.csv"), "1,2\n");
    a = std::make_unique<AgentClient>(device.tcpPort());
    EXPECT_TRUE(testsupport::waitFor([&] { return !device.exists("/mnt/sftp"); }));
    EXPECT_EQ(device.read("/mnt/SD/Datalog/log.csv"), "1,2\n");
    EXPECT_EQ(a->request("0x30001"), "0x30010");
    EXPECT_EQ(a->request("0x30003"), "0x30020");
    EXPECT_FALSE(device.exists("/mnt/sftp"));
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(RunningAgent, WrongPasswordsSlowOnlyTheirOwnAddress)
{
    AgentClient guesser(device.tcpPort());
    AgentClient other(device.tcpPort(), "127.0.0.2");
    EXPECT_EQ(guesser.request("0xB0001$wrong"), "0xB0012");

    // The next guess waits 1 s; a connection from another address is served
    // meanwhile, its password checked at once.
    Clock::time_point sent = Clock::now();
    guesser.send("0xA0001$wrong again");
    const Clock::time_point otherStart = Clock::now();
    EXPECT_EQ(other.request("0xA0001" + kPw).rfind("0xA0010##", 0), 0u);
    EXPECT_EQ(other.request("0xC0002"), "0xC0020");
    EXPECT_LT(secondsSince(otherStart), 0.5);
    EXPECT_EQ(guesser.receive(), "0xA0012");
    EXPECT_GE(secondsSince(sent), 0.9);

    // The wait doubles, also for the right password; that one starts afresh.
    // (The guesser's own address: the other address was not slowed.)
    sent = Clock::now();
    EXPECT_EQ(guesser.request("0xA0001" + kPw).rfind("0xA0010##", 0), 0u);
    EXPECT_GE(secondsSince(sent), 1.9);
    sent = Clock::now();
    EXPECT_EQ(guesser.request("0xB0001$wrong"), "0xB0012");
    EXPECT_LT(secondsSince(sent), 0.5);
}

// A guesser that connects anew for every guess still waits between its
// guesses, and so does every connection from its address; another address
// is answered at once all the while.
TEST_F(RunningAgent, ReconnectingKeepsTheWaitOfTheAddress)
{
    const Clock::time_point start = Clock::now();
    int answered = 0;
    while (secondsSince(start) < 3) {
        AgentClient guesser(device.tcpPort());
        const auto left = std::chrono::milliseconds(static_cast<int>((3 - secondsSince(start)) * 1000) + 1);
        if (guesser.request("0xB0001$guess", left) == "0xB0012")
            ++answered;
        AgentClient other(device.tcpPort(), "127.0.0.2");
        const Clock::time_point sent = Clock::now();
        EXPECT_EQ(other.request("0xC0002"), "0xC0020");
        EXPECT_LT(secondsSince(sent), 0.5);
    }
    // Answers at 0 s, 1 s and 3 s at most.
    EXPECT_GE(answered, 2);
    EXPECT_LE(answered, 3);

    AgentClient other(device.tcpPort(), "127.0.0.2");
    EXPECT_EQ(other.request("0xB0001$wrong"), "0xB0012");
    const Clock::time_point sent = Clock::now();
    AgentClient again(device.tcpPort(), "127.0.0.2");
    EXPECT_EQ(again.request("0xA0001" + kPw).rfind("0xA0010##", 0), 0u);
    EXPECT_GE(secondsSince(sent), 0.9);
}

// The table of addresses stays bounded: an address whose wait ended long
// ago goes; a full table keeps its waits, and a newcomer waits with the
// other addresses outside it.
TEST(PasswordThrottles, TableIsBoundedAndKeepsTheLongestWaits)
{
    using agent::PasswordThrottles;
    const agent::PasswordThrottle::Clock::time_point t0{std::chrono::hours(1)};
    PasswordThrottles throttles;
    throttles.recordWrong("stale", t0 - PasswordThrottles::kForgetAfter - std::chrono::seconds(2));
    throttles.recordWrong("fresh", t0);
    EXPECT_EQ(throttles.nextCheck("stale"), agent::PasswordThrottle::Clock::time_point());
    EXPECT_EQ(throttles.size(), 1u);

    for (int i = 0; i < 5; ++i)
        throttles.recordWrong("guesser", t0);
    for (size_t i = 2; i < PasswordThrottles::kMaxAddresses; ++i)
        throttles.recordWrong("10.0.0." + std::to_string(i), t0);
    ASSERT_EQ(throttles.size(), PasswordThrottles::kMaxAddresses);
    throttles.recordWrong("newcomer", t0 + std::chrono::seconds(1));
    EXPECT_EQ(throttles.size(), PasswordThrottles::kMaxAddresses);
    EXPECT_EQ(throttles.nextCheck("guesser"), t0 + std::chrono::seconds(16));
    EXPECT_EQ(throttles.nextCheck("newcomer"), t0 + std::chrono::seconds(2));

    throttles.recordRight("guesser");
    EXPECT_EQ(throttles.nextCheck("guesser"), agent::PasswordThrottle::Clock::time_point());
}

// A guesser rotating through more addresses than the table holds, each
// guess as soon as its address may: a minute gives it no more answers than
// the doubling waits allow (1 s, 2 s, 4 s, ... per address), where pushing
// its own oldest wait out of the table with every new address gave it an
// answer at once, every time.
TEST(PasswordThrottles, RotatingAddressesBeyondTheTableGainNothing)
{
    using agent::PasswordThrottles;
    using Clock = agent::PasswordThrottle::Clock;
    const Clock::time_point t0{std::chrono::hours(1)};
    const Clock::time_point end = t0 + std::chrono::minutes(1);
    for (const size_t addresses : {PasswordThrottles::kMaxAddresses + 1, 4 * PasswordThrottles::kMaxAddresses}) {
        PasswordThrottles throttles;
        Clock::time_point now = t0;
        size_t answers = 0;
        for (size_t i = 0; now < end && answers < 100000; ++i) {
            const std::string address = "10.0." + std::to_string(i % addresses / 250) + "." + std::to_string(i % addresses % 250);
            now = std::max(now, throttles.nextCheck(address));
            if (now >= end)
                break;
            throttles.recordWrong(address, now);
            ++answers;
        }
        // Six answers in a minute per address in the table, and as many for
        // all the others together.
        EXPECT_LE(answers, 6 * (PasswordThrottles::kMaxAddresses + 1)) << addresses << " addresses";
    }
}

// A client with a small receive buffer that sends requests without pause and
// never reads its replies.
class Flooder {
public:
    explicit Flooder(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 2048;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("flooder cannot connect");
        thread_ = std::thread([this] {
            while (!stop_) {
                // Ended by a NUL, so that requests read together still
                // make one long reply each.
                if (::send(fd_, "0xC0001", 8, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
                    errno != EWOULDBLOCK) {
                    closedByAgent_ = errno == ECONNRESET || errno == EPIPE;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~Flooder()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool closedByAgent() const { return closedByAgent_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closedByAgent_{false};
    std::thread thread_;
};

TEST_F(RunningAgent, ClientThatDoesNotReadDelaysNobodyAndIsClosed)
{
    AgentClient other(device.tcpPort());
    ASSERT_EQ(other.request("0x60002"), "0x60020");
    Flooder flooder(device.tcpPort());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flooder.closedByAgent() && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(other.request("0xC0002", std::chrono::seconds(2)), "0xC0020");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(flooder.closedByAgent());
    EXPECT_EQ(other.request("0x60002", std::chrono::seconds(2)), "0x60020");
}

// The agent's end of a connection it closed, or that was open when it
// stopped, lingers on its port for a while: the agent starts again at once
// all the same.
TEST_F(RunningAgent, RestartsAtOnceAfterClosingConnections)
{
    {
        AgentClient connected(device.tcpPort());
        ASSERT_EQ(connected.request("0x60002"), "0x60020");
        device.stop();
        device.start();
    }
    std::vector<std::unique_ptr<AgentClient>> clients;
    for (int i = 0; i < 6; ++i)
        clients.push_back(std::make_unique<AgentClient>(device.tcpPort()));
    ASSERT_TRUE(clients.back()->closedByPeer());
    device.stop();
    device.start();
    AgentClient later(device.tcpPort());
    EXPECT_EQ(later.request("0x60002"), "0x60020");
}

TEST_F(RunningAgent, SixthConnectionIsClosedWithoutReply)
{
    std::vector<std::unique_ptr<AgentClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<AgentClient>(device.tcpPort()));
        EXPECT_EQ(clients.back()->request("0x60002"), "0x60020");
    }
    AgentClient sixth(device.tcpPort());
    EXPECT_TRUE(sixth.closedByPeer());
    for (auto& client : clients)
        EXPECT_EQ(client->request("0xC0002"), "0xC0020");

    // Once the agent has seen the end of a connection its slot is free again.
    clients.front().reset();
    EXPECT_TRUE(testsupport::waitFor([&] {
        AgentClient replacement(device.tcpPort());
        return replacement.request("0x60002") == "0x60020";
    }));
}

}  // namespace
