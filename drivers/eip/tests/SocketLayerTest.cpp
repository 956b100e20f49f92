// The socket layer on loopback: UDP reception with its callbacks and
// deadline, and the TCP client's failure lines.
#include "eip/SocketLayer.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using testsupport::waitFor;

namespace {

// A UdpClient on a free port whose loop runs on a thread of its own.
class RunningUdpClient {
public:
    explicit RunningUdpClient(int64_t timeout) : port(testsupport::freeLoopbackPort()), client(port)
    {
        client.timeout = timeout;
        client.receive_callback = [this](std::vector<unsigned char> d) {
            std::lock_guard<std::mutex> lock(mutex);
            sizes.push_back(d.size());
            return true;
        };
        client.timeout_callback = [this] { ++timeouts; };
        client.Receive();
        if (timeout != 0)
            client.timer.async_wait([this](const std::error_code&) { client.check_timeout(); });
        thread = std::thread([this] { client.run(); });
    }
    ~RunningUdpClient()
    {
        client.io_service.stop();
        thread.join();
    }
    void send(std::size_t size)
    {
        asio::io_context io;
        asio::ip::udp::socket socket(io, asio::ip::udp::v4());
        socket.send_to(asio::buffer(std::vector<unsigned char>(size, 7)),
                       asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    }
    std::vector<std::size_t> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes;
    }

    int port;
    UdpClient client;
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::atomic<int> timeouts{0};
    std::thread thread;
};

}  // namespace

TEST(UdpClient, DeliversDatagramsCutTo1024AndSkipsEmptyOnes)
{
    RunningUdpClient udp(0);
    udp.send(0);
    udp.send(10);
    udp.send(1500);
    ASSERT_TRUE(waitFor([&] { return udp.received().size() >= 2; }));
    EXPECT_EQ(udp.received(), (std::vector<std::size_t>{10, 1024}));
    EXPECT_EQ(udp.timeouts, 0);
}

TEST(UdpClient, CallsTimeoutCallbackWhileNothingArrives)
{
    RunningUdpClient udp(30);
    EXPECT_TRUE(waitFor([&] { return udp.timeouts >= 3; }));
}

namespace {

std::chrono::steady_clock::time_point deadline()
{
    return std::chrono::steady_clock::now() + TcpClient::kWaitLimit;
}

}  // namespace

TEST(TcpClient, ReportsFailuresOnStandardOutput)
{
    const int port = testsupport::freeLoopbackPort();
    testing::internal::CaptureStdout();
    TcpClient client("127.0.0.1", static_cast<unsigned>(port));
    const unsigned char byte = 1;
    unsigned char buffer[4];
    client.do_write(&byte, 0);
    EXPECT_EQ(client.read_exact(buffer, 0, deadline()), 0u);
    client.do_write(&byte, 1);
    EXPECT_EQ(client.read_exact(buffer, sizeof buffer, deadline()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Ethernet/IP Driver error:connection failed Target IP 127.0.0.1\n"
              "Ethernet/IP Driver error:Failed to send Target IP 127.0.0.1\n"
              "Ethernet/IP Driver error:Receive failure Target IP 127.0.0.1\n");
    EXPECT_THROW(TcpClient("not an address", 1), asio::system_error);
}

TEST(TcpClient, ReadsWhatArrivesAndFailsOnceThePeerCloses)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    TcpClient client("127.0.0.1", acceptor.local_endpoint().port());
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    asio::write(peer, asio::buffer(std::string("abc")));
    unsigned char buffer[16];
    EXPECT_EQ(client.read_exact(buffer, 3, deadline()), 3u);
    peer.close();
    testing::internal::CaptureStdout();
    EXPECT_EQ(client.read_exact(buffer, sizeof buffer, deadline()), 0u);
    client.close();
    EXPECT_EQ(client.read_exact(buffer, sizeof buffer, deadline()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Ethernet/IP Driver error:Receive failure Target IP 127.0.0.1\n"
              "Ethernet/IP Driver error:Receive failure Target IP 127.0.0.1\n");
}
