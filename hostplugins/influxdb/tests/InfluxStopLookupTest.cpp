// A stop while the server's host name is still being looked up: the name
// server takes the question and never answers. Run as root in a mount and
// network namespace of its own (unshare), where /etc/resolv.conf names a
// silent name server on the namespace's loopback.
#include "influxdb/InfluxTransport.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace {

constexpr const char* kInNamespace = "INFLUX_LOOKUP_IN_NAMESPACE";

// Brings the namespace's loopback up and takes its DNS port without ever
// answering; the socket's descriptor.
int silentNameServer()
{
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    ::ioctl(control, SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP;
    const int up = ::ioctl(control, SIOCSIFFLAGS, &request);
    ::close(control);
    if (up != 0)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The request ends within a moment of the stop, not after the resolver's
// time-outs (5 s a try here; the request used to wait them all out).
TEST(InfluxTransport, StopEndsARequestWhoseHostNameIsStillLookedUp)
{
    using Clock = std::chrono::steady_clock;
    if (std::getenv(kInNamespace) == nullptr) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a namespace of its own";
        testsupport::requireProgram("unshare");
        if (testsupport::Process({"unshare", "--mount", "--net", "true"}).wait() != 0)
            GTEST_SKIP() << "no namespace of its own can be made here";
        testsupport::TempDir dir;
        dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
        testsupport::ProcessOptions options;
        options.env[kInNamespace] = "1";
        testsupport::Process inside(
            {"unshare", "--mount", "--net", "sh", "-c",
             "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" --gtest_filter=\"$2\"", dir.file("resolv.conf"),
             std::filesystem::read_symlink("/proc/self/exe").string(), "InfluxTransport.StopEndsARequestWhoseHostNameIsStillLookedUp"},
            options);
        EXPECT_EQ(inside.wait(std::chrono::seconds(60)), 0);
        return;
    }
    const int nameServer = silentNameServer();
    ASSERT_GE(nameServer, 0) << std::strerror(errno);
    InfluxTransport transport("plant-db.example.test", "8086", "token", false);
    auto call = std::async(std::launch::async, [&] { return transport.send("org", "bucket", "m v=1 1\n"); });
    EXPECT_EQ(call.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "ended before the stop";
    const auto stopping = Clock::now();
    transport.stop();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(call.get(), InfluxTransport::SendResult::Success);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping);
    EXPECT_LT(took.count(), 1500) << "ms from the stop to the end of the request";
    ::close(nameServer);
}
