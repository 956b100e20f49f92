// Every route's reply over plain HTTP, byte for byte, and two requests on
// one kept-alive connection.
#include "ReplyCases.h"
#include "RestServerFixture.h"

namespace {

using resttest::RestServer;

TEST_F(RestServer, EveryReplyByteForByte)
{
    root_.writeWebFile("RtuToMqttVariable.json", R"({"A": [1, 2]})");
    serveHttp();
    for (const auto& c : resttest::replyCases())
        EXPECT_EQ(resttest::rawExchange(port_, c.request), c.reply) << c.request.substr(0, 60);
}

TEST_F(RestServer, KeptAliveConnectionServesTheNextRequest)
{
    serveHttp();
    resttest::RawConnection connection(port_);
    const std::string get = "GET /nosuch HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string notPath = resttest::textReply("404 Not Found", "not path");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(connection.send(get));
        EXPECT_EQ(connection.receive(std::chrono::milliseconds(1500)), notPath) << "request " << i;
    }
}

}  // namespace
