// The driver's traffic as a network analyser decodes it: a loopback capture
// of one session (registration, explicit messages, Forward_Open, class-1
// data both ways, Forward_Close, unregistration) with the test adapter,
// read by tshark's EtherNet/IP and CIP dissectors, must hold no malformed
// packet and no expert warning or error. Skipped without tshark and dumpcap
// or without the right to capture.
#include "eip/EipConfig.h"
#include "eip/NippaClient.h"
#include "testsupport/EipAdapter.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// tshark's text output for `options` applied to `capture`, reading the
// test's TCP port as EtherNet/IP and its UDP port as CIP class-1 I/O.
std::string decode(const testsupport::TempDir& dir, const std::string& capture, const testsupport::EipAdapter& adapter,
                   std::vector<std::string> options)
{
    std::vector<std::string> argv{"tshark", "-n", "-r", capture, "-d",
                                  "tcp.port==" + std::to_string(adapter.tcpPort()) + ",enip", "-d",
                                  "udp.port==" + std::to_string(adapter.udpPort()) + ",cipio"};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string out = dir.file("tshark.out");
    testsupport::ProcessOptions how;
    how.stdoutFile = out;
    how.stderrFile = dir.file("tshark.err");
    testsupport::Process tshark(argv, how);
    EXPECT_EQ(tshark.wait(60s), 0) << testsupport::readFile(dir.file("tshark.err"));
    return testsupport::readFile(out);
}

void sendProbe(const std::string& ip, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

int lines(const std::string& text)
{
    int count = 0;
    for (char c : text)
        count += c == '\n';
    return count;
}

}  // namespace

TEST(EipCapture, TheDriversTrafficDecodesCleanly)
{
    if (!onPath("tshark") || !onPath("dumpcap"))
        GTEST_SKIP() << "tshark or dumpcap is not installed";
    testsupport::EipAdapter adapter(testsupport::freeLoopbackPort());
    adapter.setInput({0x05, 0x00});
    adapter.setAttribute(1, 1, 7, {5, 'I', 'O', '-', '1', '6'});
    testsupport::TempDir dir;
    const std::string capture = dir.file("eip.pcapng");
    const int probePort = testsupport::freeLoopbackPort();
    testsupport::ProcessOptions how;
    how.stderrFile = dir.file("dumpcap.err");
    testsupport::Process dumpcap({"dumpcap", "-i", "lo", "-f",
                                  "host " + adapter.ip() + " and (tcp port " + std::to_string(adapter.tcpPort()) +
                                      " or udp port " + std::to_string(adapter.udpPort()) + " or udp dst port " +
                                      std::to_string(probePort) + ")",
                                  "-w", capture},
                                 how);
    // The capture runs once a probe datagram shows up in its count.
    const bool capturing = waitFor([&] {
        sendProbe(adapter.ip(), probePort);
        return testsupport::readFile(dir.file("dumpcap.err")).find("Packets: ") != std::string::npos ||
               !dumpcap.running();
    });
    if (!capturing || !dumpcap.running())
        GTEST_SKIP() << "cannot capture on lo: " << testsupport::readFile(dir.file("dumpcap.err"));

    auto client = eip::makeClient(6458, adapter.tcpPort(), adapter.udpPort());
    client->ImplicitDataCallback = [](std::vector<unsigned char>) {};
    ASSERT_NE(client->RegisterSession(adapter.ip()), 0u);
    EXPECT_EQ(client->getIdentityObject()->getProductName(), "IO-16");
    EXPECT_THROW(client->GetAttributeSingle(1, 1, 99), Ostra::Net::Nippa::CIPException);
    client->ForwardOpen();
    client->setOutputBit(0, 1, true);
    EXPECT_TRUE(waitFor([&] { return adapter.outputCount() >= 5 && adapter.inputCount() >= 5; }, 3s));
    EXPECT_NO_THROW(client->ForwardClose());
    client->UnRegisterSession();
    ASSERT_TRUE(waitFor([&] { return adapter.unregistrations() == 1; }));
    std::this_thread::sleep_for(500ms);  // the last packets reach the capture
    dumpcap.signal(SIGINT);
    ASSERT_EQ(dumpcap.wait(30s), 0) << testsupport::readFile(dir.file("dumpcap.err"));

    // What the dissectors made of it.
    const std::string summary = decode(dir, capture, adapter, {"-T", "fields", "-e", "_ws.col.Protocol", "-e", "_ws.col.Info"});
    std::vector<std::string> expected{"Register Session", "Forward Open", "Get Attribute Single", "Forward Close",
                                      "Unregister Session"};
    // Class-1 data both ways, each on its own connection.
    for (uint32_t id : {adapter.outputConnectionId(), adapter.inputConnectionId()}) {
        char text[40];
        std::snprintf(text, sizeof text, "CIP I/O\tConnection: ID=0x%08X", id);
        expected.emplace_back(text);
    }
    for (const std::string& text : expected)
        EXPECT_NE(summary.find(text), std::string::npos) << text << " missing from:\n" << summary;
    // Expert severities: 0x00600000 warning, 0x00800000 error.
    const std::string problems =
        decode(dir, capture, adapter,
               {"-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000", "-T", "fields", "-e", "frame.number", "-e",
                "_ws.col.Info", "-e", "_ws.expert.message"});
    EXPECT_EQ(problems, "") << lines(problems) << " packets with problems";
}
