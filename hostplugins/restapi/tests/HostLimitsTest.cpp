// The REST plug-in in the plug-in host program against clients that send
// slowly or send too much, and with settings it cannot serve: curl and raw
// sockets from outside the host.
#include "RestServerFixture.h"

#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>

namespace {

using resttest::Reply;
using resttest::RestServer;
using namespace std::chrono_literals;

const std::string kWrite = R"({"Tank2.Level": {"Value": "43"}})";
constexpr size_t kMaxBody = 1024 * 1024;
const std::string kTooLarge = "request body over 1048576 bytes";

// Sanitizer settings under which the host's peak memory shows what it
// holds: freed memory otherwise stays resident in the quarantine.
std::map<std::string, std::string> withoutQuarantine()
{
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS",
             std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
}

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
    void serveHttpInHost(const std::map<std::string, std::string>& env = {}, int maxDescriptors = 0)
    {
        root_.writeSettings(settings());
        host_ = std::make_unique<resttest::HostProcess>(root_, PLUGIN_HOST, TAVRIN_PLUGIN, env, maxDescriptors);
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

    // True once a GET is answered 200 within `limit`.
    bool answersAgainWithin(std::chrono::seconds limit)
    {
        return testsupport::waitFor([&] { return resttest::curl({base() + "/AllVariableName"}).status == 200; },
                                    limit);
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

    // The slow client has its answer without sending the rest of its body.
    const std::string answer = slow.receive(std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("request body not complete within 10 s"), std::string::npos) << answer;
}

TEST_F(RestHost, LargeBodiesAreRefusedWithoutBeingHeld)
{
    serveHttpInHost(withoutQuarantine());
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

// Each framing is refused, or served within its bounds, without taking the
// host down, and what a client sends before the bounds apply is not held.
TEST_F(RestHost, HostileFramingsAreRefusedAndServingGoesOn)
{
    serveHttpInHost(withoutQuarantine());
    const long before = peakMemory(host_->pid());
    const std::string chunked =
        "PUT /VariableInformation HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string flood(32L * 1024 * 1024, 'a');
    const std::string line(1024 * 1024, 'a');
    std::string manyHeaders = "GET /AllVariableName HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": " + std::string(8 * 1024 - 8, 'h') + "\r\n";
    // Each line within its bound, the header fields too, but not with the
    // request line.
    std::string overByItsRequestLine = "GET /AllVariableName?" + std::string(7 * 1024, 'q') + " HTTP/1.1\r\n";
    for (int i = 0; i < 8; ++i)
        overByItsRequestLine += "X-" + std::to_string(i) + ": " + std::string(7 * 1024 + 900, 'h') + "\r\n";
    const struct {
        const char* name;
        std::string request;
        // The reply's start; empty: refused, by a 400 or by a reset while
        // the client is still sending.
        std::string answer;
    } cases[] = {
        {"chunk size -1", chunked + "-1\r\n\r\n", "HTTP/1.1 400 "},
        {"chunk size -2 after a good chunk", chunked + "1\r\n{\r\n-2\r\n\r\n", "HTTP/1.1 400 "},
        {"chunk size -1 on a GET", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n\r\n",
         "HTTP/1.1 404 "},
        {"chunk size 7fffffff", chunked + "7fffffff\r\n" + flood, "HTTP/1.1 413 "},
        {"chunk size ffffffffffffffff1", chunked + "ffffffffffffffff1\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 "},
        {"chunk size 0x10", chunked + "0x10\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 "},
        {"chunk size with a leading space", chunked + " 5\r\n{}   \r\n0\r\n\r\n", "HTTP/1.1 400 "},
        {"chunk extension", chunked + "2;ext\r\n{}\r\n0;last=\"yes\"\r\n\r\n", "HTTP/1.1 200 "},
        {"chunk size line without end", chunked + "5;" + flood, ""},
        {"header line of 1 MiB", "GET / HTTP/1.1\r\nX: " + line + "\r\n\r\n", ""},
        {"header line without end", "GET / HTTP/1.1\r\nX: " + flood, ""},
        {"request line of 1 MiB", "GET /" + line + " HTTP/1.1\r\n\r\n", ""},
        {"request line without end", "GET /" + flood, ""},
        {"100 headers of 8 KiB", manyHeaders + "\r\n", ""},
        {"a header over 64 KiB by its request line", overByItsRequestLine + "\r\n", ""},
        {"Content-Length and Transfer-Encoding",
         "PUT /VariableInformation HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"two Content-Lengths",
         "PUT /VariableInformation HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 "},
        {"encoding other than chunked",
         "PUT /VariableInformation HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n{}", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            resttest::RawConnection client(port_);
            client.send(c.request);
            const std::string answer = client.receive(std::chrono::seconds(3));
            if (c.answer.empty())
                EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 400 ", 0) == 0) << answer.substr(0, 80);
            else
                EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer.substr(0, 80);
        }
        EXPECT_EQ(resttest::curl({base() + "/AllVariableName"}).status, 200);
    }
    const long grown = peakMemory(host_->pid()) - before;
    EXPECT_LT(grown, 24L * 1024 * 1024) << "the host's peak memory grew by " << grown / 1024 << " KiB";
    EXPECT_EQ(host_->stop(), 0);
}

// A connection that sends nothing, one that stops within its header, one
// that stops within its body and one kept alive after a reply are all
// closed once their time limit has passed.
TEST_F(RestHost, IdleAndHalfSentConnectionsAreClosedAfterTheTimeLimit)
{
    serveHttpInHost();
    const auto start = std::chrono::steady_clock::now();
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"idle", ""},
        {"half a header", "GET /AllVariableName HTTP/1.1\r\nHost: x\r\n"},
        {"half a body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
        {"kept alive", "GET /nosuch HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    std::vector<std::unique_ptr<resttest::RawConnection>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<resttest::RawConnection>(port_));
        ASSERT_TRUE(c.sent.empty() || clients.back()->send(c.sent));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        clients[i]->receive(std::chrono::seconds(40));
        EXPECT_TRUE(clients[i]->peerClosed());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_GE(took, std::chrono::seconds(9));
}

// Connections over the cap are closed as soon as they are taken; idle ones
// hold their places only until their time limit; none of it spins.
TEST_F(RestHost, ConnectionsOverTheCapAreClosedAtOnce)
{
    serveHttpInHost();
    std::vector<std::unique_ptr<resttest::RawConnection>> idle;
    for (int i = 0; i < 64; ++i)
        idle.push_back(std::make_unique<resttest::RawConnection>(port_));
    const auto cpuBefore = host_->cpuTime();
    for (int i = 0; i < 200; ++i) {
        resttest::RawConnection over(port_);
        over.receive(std::chrono::seconds(5));
        ASSERT_TRUE(over.peerClosed()) << "connection " << i << " over the cap was kept";
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(host_->cpuTime() - cpuBefore, std::chrono::milliseconds(1500));
    idle.clear();
    EXPECT_TRUE(answersAgainWithin(10s));
}

// Many idle connections against a host with few descriptors: more than it
// may open (the cap keeps it below that), and more than the cap (accepting
// fails for want of descriptors). Neither spins, and the host serves again
// once the connections are gone.
class DescriptorLimit : public RestHost, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(DescriptorLimit, ManyIdleConnectionsDoNotSpin)
{
    const auto [descriptors, connections] = GetParam();
    serveHttpInHost({}, descriptors);
    std::vector<std::unique_ptr<resttest::RawConnection>> idle;
    for (int i = 0; i < connections; ++i)
        idle.push_back(std::make_unique<resttest::RawConnection>(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cpuBefore = host_->cpuTime();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(host_->cpuTime() - cpuBefore, std::chrono::milliseconds(1000));
    idle.clear();
    EXPECT_TRUE(answersAgainWithin(20s));
    EXPECT_EQ(host_->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(RestHost, DescriptorLimit, ::testing::Values(std::pair(256, 400), std::pair(40, 100)));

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

// A client that announces its body with "Expect: 100-continue" is told to
// send it at once, and only then; the reply follows the body.
TEST_F(RestHost, ClientsWaitingForContinueAreToldToSendTheirBody)
{
    serveHttpInHost();
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string put = "PUT /VariableInformation HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n";
    const struct {
        const char* name;
        std::string header;
        std::string body;
        // What comes back before the body is sent.
        std::string interim;
    } cases[] = {
        {"sized body", put + "Content-Length: " + std::to_string(kWrite.size()) + "\r\n\r\n", kWrite, kContinue},
        {"chunked body", put + "Transfer-Encoding: chunked\r\n\r\n",
         "2\r\n{}\r\n0\r\n\r\n", kContinue},
        {"HTTP/1.0, which has no interim answers",
         "PUT /VariableInformation HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resttest::RawConnection client(port_);
        ASSERT_TRUE(client.send(c.header));
        EXPECT_EQ(client.receive(2s), c.interim);
        ASSERT_TRUE(client.send(c.body));
        const std::string reply = client.receive(2s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    }
    // Without a body there is nothing to wait for: the reply comes alone.
    resttest::RawConnection client(port_);
    ASSERT_TRUE(client.send("GET /AllVariableName HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"));
    const std::string reply = client.receive(2s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

// The status codes of the replies in `received`, read as a client reads
// them: each body is as long as its Content-Length says, and a reply to
// HEAD (as `heads` marks it, in order) has none.
std::vector<int> statusCodes(std::string received, std::vector<bool> heads)
{
    std::vector<int> codes;
    for (size_t i = 0; !received.empty(); ++i) {
        if (received.rfind("HTTP/1.1 ", 0) != 0) {
            ADD_FAILURE() << "reply " << i << " starts with " << testing::PrintToString(received.substr(0, 40));
            break;
        }
        codes.push_back(std::atoi(received.c_str() + 9));
        const size_t end = received.find("\r\n\r\n");
        const size_t length = received.find("Content-Length: ");
        if (end == std::string::npos || length == std::string::npos || length > end)
            break;
        const size_t body = i < heads.size() && heads[i] ? 0 : std::stoul(received.substr(length + 16));
        received.erase(0, std::min(received.size(), end + 4 + body));
    }
    return codes;
}

// Several requests in one write on one connection are answered in order,
// each as a client frames it.
TEST_F(RestHost, RequestsSentTogetherAreAnsweredInOrder)
{
    serveHttpInHost();
    const std::string get = "GET /VariableInformation?Tank2.Level HTTP/1.1\r\nHost: x\r\n";
    const std::string last = get + "Connection: close\r\n\r\n";
    const struct {
        const char* name;
        std::string sent;
        std::vector<int> codes;
        std::vector<bool> heads;
    } cases[] = {
        {"three GETs", get + "\r\n" + get + "\r\n" + last, {200, 200, 200}, {}},
        {"HEAD, then GET", "HEAD /AllVariableName HTTP/1.1\r\nHost: x\r\n\r\n" + last, {405, 200}, {true}},
        {"a GET with a body, then GET", get + "Content-Length: 5\r\n\r\nhello" + last, {200, 200}, {}},
        // Some clients end a body with a line break it does not count.
        {"a PUT whose body is followed by an empty line, then GET",
         "PUT /VariableInformation HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kWrite.size()) +
             "\r\n\r\n" + kWrite + "\r\n" + last,
         {200, 200}, {}},
        {"empty lines before the first request", "\r\n\r\n" + last, {200}, {}},
        {"the connection closed by the first request", last + get + "\r\n", {200}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resttest::RawConnection client(port_);
        ASSERT_TRUE(client.send(c.sent));
        EXPECT_EQ(statusCodes(client.receive(5s), c.heads), c.codes);
        EXPECT_TRUE(client.peerClosed());
    }
    // The same, a byte at a time.
    resttest::RawConnection client(port_);
    for (const char byte : "\r\n" + last) {
        ASSERT_TRUE(client.send(std::string(1, byte)));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(statusCodes(client.receive(5s), {}), std::vector<int>{200});
}

// A connection the server closes after its reply, while the client has
// sent more than the server read: the reply still arrives whole, over a
// client that takes it slowly.
TEST_F(RestHost, LastReplyArrivesWholeThoughTheClientSentMore)
{
    std::string document = "[";
    for (int i = 0; i < 200000; ++i)
        document += "\"abcdefghijklmnop\",";
    root_.writeWebFile("RtuToMqttVariable.json", document + "0]");
    serveHttpInHost();
    const std::string get = "GET /RtuToMqttVariable.js HTTP/1.1\r\nHost: x\r\n";
    const std::string more(256 * 1024, 'x');
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"Connection: close, then more bytes", get + "Connection: close\r\n\r\n" + more},
        {"HTTP/1.0, then more bytes", "GET /RtuToMqttVariable.js HTTP/1.0\r\n\r\n" + more},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resttest::RawConnection client(port_, 16 * 1024);
        ASSERT_TRUE(client.send(c.sent));
        std::this_thread::sleep_for(1s);
        const std::string reply = client.receive(10s);
        const size_t length = reply.find("Content-Length: ");
        const size_t end = reply.find("\r\n\r\n");
        ASSERT_TRUE(length != std::string::npos && end != std::string::npos) << reply.substr(0, 80);
        EXPECT_EQ(reply.size() - end - 4, std::stoul(reply.substr(length + 16)));
        EXPECT_TRUE(client.peerClosed());
    }
}

// A mapping file of about `size` bytes as the import of a large project
// writes it: many small entries.
std::string largeMapping(size_t size)
{
    std::string document = "{";
    for (int i = 0; document.size() < size; ++i)
        document += "\"M" + std::to_string(i) + "\":[0,1,2,3,4,5,6,7,8,9,0,1,2,3,4,5,6,7,8,9,0,1,2,3,4,5,6,7,8,9],";
    document.back() = '}';
    return document;
}

// As many GETs of a large mapping file as are admitted at once: the
// document is parsed once, not once per request, and each reply costs
// about its own size.
TEST_F(RestHost, ParallelGetsOfALargeMappingFileAreServedFromOneParse)
{
    constexpr size_t kFileSize = 2 * 1024 * 1024;
    constexpr int kParallel = 21;
    const std::string document = largeMapping(kFileSize);
    root_.writeWebFile("RtuToMqttVariable.json", document);
    const std::string expected = resttest::parse(document).serialize();
    serveHttpInHost(withoutQuarantine());
    const long before = peakMemory(host_->pid());

    std::vector<Reply> replies(kParallel);
    std::vector<std::thread> clients;
    for (Reply& reply : replies)
        clients.emplace_back([&] { reply = resttest::curl({base() + "/RtuToMqttVariable.js"}); });
    for (std::thread& client : clients)
        client.join();
    for (const Reply& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes of " << expected.size();
    }

    // Under the address sanitizer one parse of the file takes some 30
    // times its size and each reply on its way out twice its size: about
    // 70 times in all, where a parse per request took 650 times.
    const long grown = peakMemory(host_->pid()) - before;
    EXPECT_LT(grown, 150L * static_cast<long>(kFileSize)) << "the host's peak memory grew by " << grown / 1024 << " KiB";
    EXPECT_EQ(host_->stop(), 0);
}

}  // namespace
