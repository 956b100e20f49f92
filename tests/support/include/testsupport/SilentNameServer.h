// A name server that takes every question and never answers, for tests of
// what a host-name lookup that hangs does to a stop. It can only be had in
// a mount and network namespace of the test's own, where /etc/resolv.conf
// names it (5 s a try, two tries): the test runs its own program again in
// there, as root under unshare. Lives in the silent_name_server library,
// which links gtest.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

class SilentNameServer {
public:
    // Inside the namespace: brings the namespace's loopback up and takes
    // its DNS port (a failure to do so fails the test). Outside: runs the
    // current test again inside, with `hosts` as /etc/hosts there unless it
    // is empty, and takes its outcome as this test's, or skips the test
    // when no namespace can be made here.
    explicit SilentNameServer(const std::string& hosts = {});
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // The name server is up: the test goes on. Otherwise it returns (it
    // ran inside already, was skipped, or the server could not be had).
    bool up() const { return socket_ >= 0; }

private:
    int socket_ = -1;
};

// Runs `call` (one that asks the silent server) on a thread of its own and
// expects it still running a second later, and ended within 1.5 s of
// `stop`, which runs then.
void expectStopEndsCall(const std::function<void()>& call, const std::function<void()>& stop);

}  // namespace testsupport
