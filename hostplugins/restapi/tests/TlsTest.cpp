// The REST plug-in over HTTPS, with certificates made by openssl for the
// test and the HTTP library's TLS client.
#include "ReplyCases.h"
#include "RestServerFixture.h"

namespace {

using resttest::parse;
using resttest::Reply;
using resttest::RestServer;

// The settings name both files by full path, and the banner must match as a whole, port and line
// end included, with nothing on the error side. The request then reads a variable through the TLS
// client.
TEST_F(RestServer, ServesHttpsWithTheConfiguredFiles)
{
    root_.makeCertificate("tls/server.crt", "tls/server.key");
    const std::string cert = root_.dir().file("tls/server.crt"), key = root_.dir().file("tls/server.key");
    // The second argument is raw JSON text joined to the settings, so it has to bring its own
    // leading comma.
    root_.writeSettings(settings("https", ", \"CertPath\": \"" + cert + "\", \"KeyPath\": \"" + key + "\""));
    ASSERT_TRUE(open()) << err_;
    EXPECT_EQ(out_, "Listening (HTTPS) for requests at: https://127.0.0.1:" + std::to_string(port_) + "/\n");
    EXPECT_EQ(err_, "");
    const Reply reply = resttest::request(base("https"), "GET", "/VariableInformation?Tank2.Level");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parse(reply.body).at("Tank2.Level").at("Value").as_string(), "7");
}

// Empty paths count as not configured: the server must then find the pair under
// app/Certificates/HTTPS. The protocol is given in capitals here and in small letters in the other
// tests, so both spellings must select HTTPS.
TEST_F(RestServer, HttpsUsesTheDefaultFilesForEmptyPaths)
{
    root_.makeCertificate("app/Certificates/HTTPS/certs/server.crt", "app/Certificates/HTTPS/key/server.key");
    root_.writeSettings(settings("HTTPS", ", \"CertPath\": \"\", \"KeyPath\": \"\""));
    ASSERT_TRUE(open()) << err_;
    // rfind with position 0 tests for a prefix only, so address and port are left open here.
    EXPECT_EQ(out_.rfind("Listening (HTTPS) for requests at: https://", 0), 0u) << out_;
    EXPECT_EQ(resttest::request(base("https"), "GET", "/AllVariableName").status, 200);
}

// A client that connects and never completes its TLS handshake (or sends
// plain text) holds its connection only for the header's time limit.
TEST_F(RestServer, HttpsConnectionWithoutHandshakeIsClosed)
{
    root_.makeCertificate("tls/server.crt", "tls/server.key");
    root_.writeSettings(settings("https", ", \"CertPath\": \"" + root_.dir().file("tls/server.crt") +
                                              "\", \"KeyPath\": \"" + root_.dir().file("tls/server.key") + "\""));
    ASSERT_TRUE(open()) << err_;
    // All three connections are open before the first wait, so their time limits run side by side
    // and not one after another.
    resttest::RawConnection silent(port_), halfHello(port_), plain(port_);
    // The length is given because the last of the five bytes is zero; built from the bare literal,
    // the string would end after four.
    ASSERT_TRUE(halfHello.send(std::string("\x16\x03\x01\x02\x00", 5)));
    ASSERT_TRUE(plain.send("GET /AllVariableName HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (resttest::RawConnection* client : {&silent, &halfHello, &plain}) {
        // Reads until the peer closes or 20 seconds pass; peerClosed() then tells the two apart,
        // so this wait must come first.
        client->receive(std::chrono::seconds(20));
        EXPECT_TRUE(client->peerClosed());
    }
    // A proper client must still be served once the three stalled ones are gone.
    EXPECT_EQ(resttest::request(base("https"), "GET", "/AllVariableName").status, 200);
}

// The plug-in host serving HTTPS refuses hostile framings inside TLS as it
// does over plain HTTP, and goes on serving.
TEST_F(RestServer, HostileFramingsOverHttpsLeaveTheHostServing)
{
    root_.makeCertificate("tls/server.crt", "tls/server.key");
    root_.writeSettings(settings("https", ", \"CertPath\": \"" + root_.dir().file("tls/server.crt") +
                                              "\", \"KeyPath\": \"" + root_.dir().file("tls/server.key") + "\""));
    // The plug-in runs in a host process of its own, so a crash there shows up as a failed check
    // instead of ending the test executable.
    resttest::HostProcess host(root_, PLUGIN_HOST, TAVRIN_PLUGIN);
    // Nothing may connect before the listening line is out, as the port is not open until then.
    ASSERT_TRUE(host.waitForOutput("Listening (HTTPS) for requests at: ")) << host.err();
    const std::string chunked =
        "PUT /VariableInformation HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In order: a negative chunk size, an oversized one, one with a 0x prefix, a header of 1 MiB,
    // and Content-Length given twice, refused even though both values agree.
    const std::string requests[] = {
        chunked + "-1\r\n\r\n",
        chunked + "ffffffffffffffff1\r\n{}\r\n0\r\n\r\n",
        chunked + "0x10\r\n{}\r\n0\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(1024 * 1024, 'a') + "\r\n\r\n",
        "PUT /VariableInformation HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
    };
    for (const std::string& request : requests) {
        const std::string answer = resttest::tlsExchange(port_, request);
        // Closing without a reply is as good as a 400; any other answer means that the framing was
        // accepted.
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 400 ", 0) == 0) << answer.substr(0, 80);
        // Asked after every request and over a new connection, so a host that died or hangs is
        // noticed at the request that caused it.
        EXPECT_EQ(resttest::curl({base("https") + "/AllVariableName"}).status, 200) << request.substr(0, 60);
    }
    // The host must also end in good order after all this, with exit code 0.
    EXPECT_EQ(host.stop(), 0);
}

// Runs the shared table of requests and expected replies through TLS. The comparison covers the
// whole reply, status line and headers included, so encryption may not change a single byte. The
// cases run in table order against one server.
TEST_F(RestServer, EveryReplyByteForByteOverHttps)
{
    root_.makeCertificate("tls/server.crt", "tls/server.key");
    root_.writeWebFile("RtuToMqttVariable.json", R"({"A": [1, 2]})");
    root_.writeSettings(settings("https", ", \"CertPath\": \"" + root_.dir().file("tls/server.crt") +
                                              "\", \"KeyPath\": \"" + root_.dir().file("tls/server.key") + "\""));
    ASSERT_TRUE(open()) << err_;
    for (const auto& c : resttest::replyCases())
        EXPECT_EQ(resttest::tlsExchange(port_, c.request), c.reply) << c.request.substr(0, 60);
}

}  // namespace
