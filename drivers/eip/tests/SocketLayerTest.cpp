// The socket layer on loopback: UDP reception with its callbacks and
// deadline, and the TCP client's failure lines and interrupted waits.
#include "eip/SocketLayer.h"
#include "testsupport/SilentListener.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <functional>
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
        // Runs on the loop's thread while the test thread reads sizes, hence the lock here and in
        // received().
        client.receive_callback = [this](std::vector<unsigned char> d) {
            std::lock_guard<std::mutex> lock(mutex);
            sizes.push_back(d.size());
            return true;
        };
        client.timeout_callback = [this] { ++timeouts; };
        // The first receive is set up before the thread starts, so the loop has something to wait
        // for.
        client.Receive();
        // With a timeout of 0 the timer is never armed, and timeouts must stay 0.
        if (timeout != 0)
            client.timer.async_wait([this](const std::error_code&) { client.check_timeout(); });
        thread = std::thread([this] { client.run(); });
    }
    ~RunningUdpClient()
    {
        // Stop comes before join, which would otherwise wait on a loop that keeps receiving. The
        // join must finish before the members used by the callbacks are destroyed.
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

    // Declared before client, which is constructed from it: members are initialised in declaration
    // order.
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
    // The empty datagram goes first, so if it were delivered, a 0 would lead the list and the
    // comparison below would fail. Of the 1500 bytes only 1024 arrive; the rest is not delivered
    // as a second piece.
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
    // Three calls show that the deadline is armed again after it expires, not just once.
    EXPECT_TRUE(waitFor([&] { return udp.timeouts >= 3; }));
}

namespace {

std::chrono::steady_clock::time_point deadline()
{
    // An absolute point in time, so it is computed anew for each call; a shared one would leave
    // later calls less time.
    return std::chrono::steady_clock::now() + TcpClient::kWaitLimit;
}

}  // namespace

TEST(TcpClient, ReportsFailuresOnStandardOutput)
{
    const int port = testsupport::freeLoopbackPort();
    const Interruption interruption;
    testing::internal::CaptureStdout();
    // Nothing listens on the port. The constructor prints the failure instead of throwing, and the
    // object can still be called.
    TcpClient client("127.0.0.1", static_cast<unsigned>(port), interruption);
    const unsigned char byte = 1;
    unsigned char buffer[4];
    // Zero-length calls return 0 without counting as failures, which is why only three lines are
    // expected: one each from the constructor, the write and the read.
    EXPECT_EQ(client.do_write(&byte, 0, deadline()), 0u);
    EXPECT_EQ(client.read_exact(buffer, 0, deadline()), 0u);
    EXPECT_EQ(client.do_write(&byte, 1, deadline()), 0u);
    EXPECT_EQ(client.read_exact(buffer, sizeof buffer, deadline()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Ethernet/IP Driver error:connection failed Target IP 127.0.0.1\n"
              "Ethernet/IP Driver error:Failed to send Target IP 127.0.0.1\n"
              "Ethernet/IP Driver error:Receive failure Target IP 127.0.0.1\n");
    // An address that cannot be parsed throws, unlike a target that cannot be reached.
    EXPECT_THROW(TcpClient("not an address", 1, interruption), asio::system_error);
}

TEST(TcpClient, ReadsWhatArrivesAndFailsOnceThePeerCloses)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Interruption interruption;
    // The constructor connects before accept is called; this works because the listening socket's
    // backlog completes the handshake.
    TcpClient client("127.0.0.1", acceptor.local_endpoint().port(), interruption);
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    asio::write(peer, asio::buffer(std::string("abc")));
    unsigned char buffer[16];
    EXPECT_EQ(client.read_exact(buffer, 3, deadline()), 3u);
    peer.close();
    testing::internal::CaptureStdout();
    EXPECT_EQ(client.read_exact(buffer, sizeof buffer, deadline()), 0u);
    client.close();
    // Reading after the client's own close reports the same failure line as a closed peer, and
    // does not throw.
    EXPECT_EQ(client.read_exact(buffer, sizeof buffer, deadline()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Ethernet/IP Driver error:Receive failure Target IP 127.0.0.1\n"
              "Ethernet/IP Driver error:Receive failure Target IP 127.0.0.1\n");
}

// Each wait of the client (the connect to a target that drops SYNs, a send
// the peer does not read, a reply that does not come) ends as soon as
// another thread sets the interruption, and says nothing; once cleared, the
// client waits again.
TEST(TcpClient, AnInterruptionCutsEveryWaitShort)
{
    using namespace std::chrono_literals;
    Interruption interruption;
    // Runs `wait` while another thread sets the interruption after 200 ms;
    // how long it took.
    const auto interrupted = [&](const std::function<void()>& wait) {
        // The delay lets the wait begin first, so the interruption reaches it from another thread
        // while it is under way.
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            interruption.set(true);
        });
        const auto began = std::chrono::steady_clock::now();
        wait();
        const auto took = std::chrono::steady_clock::now() - began;
        // Joined before clearing; otherwise a late set(true) could undo the clearing and cut the
        // next wait short.
        stopper.join();
        interruption.set(false);
        return took;
    };
    testing::internal::CaptureStdout();
    {
        testsupport::SilentListener dropsSyns(true);
        EXPECT_LT(interrupted([&] { TcpClient("127.0.0.1", dropsSyns.port(), interruption); }), 1s);
    }
    testsupport::SilentListener neverReads(false);
    TcpClient client("127.0.0.1", neverReads.port(), interruption);
    // 64 << 20 is 67,108,864 bytes, meant to exceed what the socket buffers take from a peer that
    // never reads, so that do_write has to wait partway.
    const std::vector<unsigned char> large(64 << 20, 0);
    std::size_t sent = 0;
    EXPECT_LT(interrupted([&] { sent = client.do_write(large.data(), large.size(), deadline()); }), 1s);
    EXPECT_LT(sent, large.size());
    unsigned char buffer[4];
    EXPECT_LT(interrupted([&] { client.read_exact(buffer, sizeof buffer, deadline()); }), 1s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Cleared: the wait runs to its deadline again.
    testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    // Uses its own 300 ms deadline instead of kWaitLimit. The lower bound below would catch an
    // interruption that is still in effect.
    EXPECT_EQ(client.read_exact(buffer, sizeof buffer, began + 300ms), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Ethernet/IP Driver error:Receive failure Target IP 127.0.0.1\n");
}
