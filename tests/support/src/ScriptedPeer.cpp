/*
 * Plays the far end of a conversation from a script, over a loopback TCP listener or a serial
 * device. Both constructors open their descriptor and the stop pipe before starting the single
 * thread that runs serve(), which cuts the input into requests by silence, hands each to the
 * script and writes back the reply. The stop byte is never read from its pipe, so once the
 * destructor has written it, every later poll there reports it again.
 */
#include "testsupport/ScriptedPeer.h"

#include "testsupport/Support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

// A request ends when the line stays quiet this long.
constexpr int kQuietMs = 30;

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script))
{
    listenFd_ = listenOnLoopback(0, port_);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::ScriptedPeer(const std::string& device, Script script) : script_(std::move(script))
{
    deviceFd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (deviceFd_ < 0)
        throw std::runtime_error("scripted peer cannot open " + device);
    termios tios{};
    ::tcgetattr(deviceFd_, &tios);
    ::cfmakeraw(&tios);
    ::tcsetattr(deviceFd_, TCSANOW, &tios);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer()
{
    char stop = 1;
    if (::write(stopPipe_[1], &stop, 1) != 1) {
        // the thread then ends at its next poll timeout at the latest
    }
    // Joined before the descriptors are closed, because the thread still polls and reads them.
    thread_.join();
    for (int fd : {listenFd_, deviceFd_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0)
            ::close(fd);
}

// True when the whole delay passed; a stop byte ends the poll early and gives false.
bool ScriptedPeer::sleepUnlessStopped(int ms)
{
    pollfd p{stopPipe_[0], POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

bool ScriptedPeer::readRequest(int fd, std::string& request)
{
    request.clear();
    while (true) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // While nothing has arrived, the 200 ms timeout only loops again. After the first bytes,
        // 30 ms of silence ends the request, so two pieces sent 10 ms apart come out as one.
        int rc = ::poll(p, 2, request.empty() ? 200 : kQuietMs);
        if (rc < 0 || (p[1].revents & POLLIN))
            return false;
        if (rc == 0) {
            if (!request.empty())
                return true;
            continue;
        }
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        request.append(buffer, static_cast<size_t>(n));
    }
}

void ScriptedPeer::serve()
{
    while (true) {
        int fd = deviceFd_;
        if (listenFd_ >= 0) {
            pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
        }
        bool open = true;
        std::string request;
        while (open && readRequest(fd, request)) {
            // Counted before the script runs, so a request whose delayed reply is cut off by a
            // stop is included.
            ++requests_;
            PeerReply reply = script_(request);
            if (reply.delayMs > 0 && !sleepUnlessStopped(reply.delayMs))
                break;
            writeAll(fd, reply.bytes);
            open = !(reply.close && listenFd_ >= 0);
        }
        if (listenFd_ < 0)
            return;  // the serial line ends only with the peer
        ::close(fd);
        // The inner loop ends alike for a client that hung up and for a stop; this poll without
        // waiting tells them apart before the next accept.
        pollfd stop{stopPipe_[0], POLLIN, 0};
        if (::poll(&stop, 1, 0) > 0)
            return;
    }
}

}  // namespace testsupport
