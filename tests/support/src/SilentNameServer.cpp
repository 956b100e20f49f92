/*
 * Gives a test a DNS server that never answers, by running the test a second time in namespaces of
 * its own. The constructor first finds the marker variable unset, starts the same binary again
 * under unshare, filtered to the current test, and checks its exit code. In that inner run the
 * marker is set, so the constructor binds the loopback DNS port and holds it until destruction.
 * expectStopEndsCall stands apart and measures how soon a blocked call returns after its stop.
 */
#include "testsupport/SilentNameServer.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

namespace testsupport {

namespace {

// Set in the test's environment inside the namespace.
constexpr const char* kInNamespace = "SILENT_NAME_SERVER_NAMESPACE";
constexpr std::chrono::seconds kInsideRunLimit{60};
constexpr uint16_t kDnsPort = 53;
// How long a call is left alone before its stop.
constexpr std::chrono::seconds kBeforeStop{1};
// How soon after its stop the call has to end.
constexpr std::chrono::milliseconds kStopLimit{1500};

bool loopbackUp()
{
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    ::ioctl(control, SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP;
    const int up = ::ioctl(control, SIOCSIFFLAGS, &request);
    ::close(control);
    return up == 0;
}

// The DNS port of the loopback, taken and never answered; -1 when it
// cannot be had.
int silentDnsSocket()
{
    if (!loopbackUp())
        return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDnsPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs the current test again inside the namespace and takes its outcome.
void runInside(const std::string& hosts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a namespace of its own";
    requireProgram("unshare");
    // A trial run, since even root may be refused namespaces, for example in a container; the test
    // is then skipped, not failed.
    if (Process({"unshare", "--mount", "--net", "true"}).wait() != 0)
        GTEST_SKIP() << "no namespace of its own can be made here";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    TempDir dir;
    dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    std::string mounts = "mount --bind \"$0\"/resolv.conf /etc/resolv.conf";
    if (!hosts.empty()) {
        dir.write("hosts", hosts);
        mounts += " && mount --bind \"$0\"/hosts /etc/hosts";
    }
    ProcessOptions options;
    options.env[kInNamespace] = "1";
    // The shell gets the directory as $0, the binary as $1 and the filter as $2, so blanks in a
    // path do no harm. The exec makes the test's exit code the one that wait() returns.
    Process inside({"unshare", "--mount", "--net", "sh", "-c", mounts + " && exec \"$1\" --gtest_filter=\"$2\"",
                    dir.path(), std::filesystem::read_symlink("/proc/self/exe").string(),
                    std::string(test->test_suite_name()) + "." + test->name()},
                   options);
    EXPECT_EQ(inside.wait(kInsideRunLimit), 0) << "the test inside the namespace failed (see its output above)";
}

}  // namespace

SilentNameServer::SilentNameServer(const std::string& hosts)
{
    if (std::getenv(kInNamespace) == nullptr) {
        runInside(hosts);
        return;
    }
    socket_ = silentDnsSocket();
    if (socket_ < 0)
        ADD_FAILURE() << "no silent name server in the namespace: " << std::strerror(errno);
}

SilentNameServer::~SilentNameServer()
{
    if (socket_ >= 0)
        ::close(socket_);
}

void expectStopEndsCall(const std::function<void()>& call, const std::function<void()>& stop)
{
    using Clock = std::chrono::steady_clock;
    std::future<void> running = std::async(std::launch::async, call);
    // A call that ends by itself within the first second fails here, as its end would say nothing
    // about the stop.
    EXPECT_EQ(running.wait_for(kBeforeStop), std::future_status::timeout) << "ended before the stop";
    const auto stopping = Clock::now();
    stop();
    // Waits as long as the call takes, so the message can give the real duration; the limit is
    // compared afterwards.
    running.wait();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping);
    EXPECT_LT(took, kStopLimit) << took.count() << " ms from the stop to the end";
}

}  // namespace testsupport
