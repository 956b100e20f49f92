// The REST plug-in in the plug-in host program against clients that send
// slowly or send too much, and with settings it cannot serve: curl and raw
// sockets from outside the host.
#include "RestServerFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using resttest::Reply;
using resttest::RestServer;
using namespace std::chrono_literals;

const std::string kWrite = R"({"Tank2.Level": {"Value": "43"}})";
constexpr size_t kMaxBody = 1024 * 1024;
const std::string kTooLarge = "request body over 1048576 bytes";

// The host's peak resident memory in bytes.
long peakMemory(pid_t pid)
{
    const std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6) * 1024;
}

class RestHost : public RestServer {
protected:
    void startHost(const std::map<std::string, std::string>& env = {})
    {
        host_ = std::make_unique<resttest::HostProcess>(root_, PLUGIN_HOST, TAVRIN_PLUGIN, env);
    }
    void serveHttpInHost(const std::map<std::string, std::string>& env = {})
    {
        root_.writeSettings(settings());
        startHost(env);
        ASSERT_TRUE(host_->waitForOutput("Listening for requests at: " + base() + "/\n")) << host_->err();
    }
    Reply curlPut(const std::string& body)
    {
        return resttest::curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body,
                               base() + "/VariableInformation"});
    }
    std::string putHeaders(const std::string& length) const
    {
        return "PUT /VariableInformation HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Content-Type: application/json\r\nContent-Length: " +
               length + "\r\n\r\n";
    }

    std::unique_ptr<resttest::HostProcess> host_;
};

TEST_F(RestHost, SlowBodyHoldsThePutSlotOnlyForTheTimeLimit)
{
    serveHttpInHost();
    // One byte of a hundred, then silence.
    resttest::RawConnection slow(port_);
    ASSERT_TRUE(slow.send(putHeaders("100") + "{"));
    Reply reply;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            reply = curlPut(kWrite);
            return reply.status == 404;
        },
        5s))
        << "the slow PUT never took the slot: " << reply.status << " " << reply.body;
    EXPECT_EQ(reply.body, "HandlePutNumber > 1");

    // Within the time limit (and some) the slot is free again while the
    // slow client still holds its connection.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            reply = curlPut(kWrite);
            return reply.status == 200;
        },
        30s))
        << reply.status << " " << reply.body;
    EXPECT_EQ(valueOf("Tank2.Level"), "43");

    // The slow client gets its answer once its body is complete.
    ASSERT_TRUE(slow.send(std::string(99, ' ')));
    const std::string answer = slow.receive();
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("request body not complete within 10 s"), std::string::npos) << answer;
}

TEST_F(RestHost, LargeBodiesAreRefusedWithoutBeingHeld)
{
    // Freed memory stays resident in the sanitizer's quarantine: without it
    // the peak shows what the host holds.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    serveHttpInHost({{"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") +
                                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
    const long size = 200L * 1024 * 1024;
    const std::string big = root_.dir().file("big.json");
    std::ofstream(big).put('{');
    std::filesystem::resize_file(big, static_cast<uintmax_t>(size));
    const long before = peakMemory(host_->pid());

    const std::string url = base() + "/VariableInformation";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } uploads[] = {
        {"announced size", {"-H", "Expect:", "-T", big, url}},
        {"chunked", {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "-T", big, url}},
    };
    for (const auto& upload : uploads) {
        const Reply reply = resttest::curl(upload.arguments);
        EXPECT_EQ(reply.status, 413) << upload.name << ": " << reply.body;
        EXPECT_EQ(reply.body, kTooLarge) << upload.name;
    }
    // Announces 200 MiB, sends 9 MiB and leaves.
    {
        resttest::RawConnection client(port_);
        ASSERT_TRUE(client.send(putHeaders(std::to_string(size))));
        ASSERT_TRUE(client.send(std::string(9L * 1024 * 1024, ' ')));
    }
    // A body just within the bound is still taken.
    const std::string padded = root_.dir().write("padded.json", kWrite + std::string(kMaxBody - kWrite.size(), ' '));
    Reply reply;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            reply = curlPut("@" + padded);
            return reply.status == 200;
        },
        30s))
        << reply.status << " " << reply.body;

    // Holding one of the bodies would take 200 MiB; what is seen is the
    // library's buffer running ahead of the reading at times, and the
    // allocator keeping what it once had.
    const long grown = peakMemory(host_->pid()) - before;
    EXPECT_LT(grown, 150L * 1024 * 1024) << "the host's peak memory grew by " << grown / 1024 << " KiB";
    EXPECT_EQ(host_->stop(), 0);
}

TEST_F(RestHost, SettingsThatCannotBeServedAreRefusedWithoutListening)
{
    root_.makeCertificate("tls/server.crt", "tls/server.key");
    root_.makeCertificate("tls/other.crt", "tls/other.key");
    root_.dir().write("tls/garbage.pem", "not a certificate\n");
    const auto tls = [&](const std::string& cert, const std::string& key) {
        return settings("https", ", \"CertPath\": \"" + root_.dir().file(cert) + "\", \"KeyPath\": \"" +
                                     root_.dir().file(key) + "\"");
    };
    const std::string withPort = "{\"Enable\": true, \"NetworkCardName\": \"lo\", \"Port\": ";
    const struct {
        std::string settings;
        std::string message;
    } cases[] = {
        {withPort + "99999}", "Port 99999 is outside 1-65535"},
        {withPort + "65536}", "Port 65536 is outside 1-65535"},
        {withPort + "0}", "Port 0 is outside 1-65535"},
        {withPort + "-1}", "Port -1 is outside 1-65535"},
        {withPort + "4294967297}", "Port 4294967297 is outside 1-65535"},
        {withPort + "80.5}", "Port 80.5"},
        {"{\"Enable\": true, \"NetworkCardName\": \"lo\"}", "no Port is set"},
        {tls("tls/garbage.pem", "tls/server.key"), "HTTPS certificate " + root_.dir().file("tls/garbage.pem")},
        {tls("tls/server.crt", "tls/garbage.pem"), "HTTPS certificate " + root_.dir().file("tls/server.crt")},
        {tls("tls/server.crt", "tls/other.key"), "HTTPS certificate " + root_.dir().file("tls/server.crt") +
                                                     " or key " + root_.dir().file("tls/other.key") +
                                                     " cannot be used: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        root_.writeSettings(c.settings);
        startHost();
        EXPECT_TRUE(host_->waitForOutput("Tavrin: listener open failed: " + c.message)) << host_->err();
        EXPECT_EQ(host_->out().find("Listening"), std::string::npos) << host_->out();
        EXPECT_EQ(resttest::curl({base() + "/AllVariableName"}).status, 0);
        EXPECT_EQ(host_->stop(), 0);
    }
}

}  // namespace
