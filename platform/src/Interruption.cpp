/*
 * Lets one thread cut short another's wait on a descriptor. An event descriptor is polled beside
 * it and stays readable from set(true) until set(false), so waits that begin in between are
 * cancelled too.
 */
#include "platform/Interruption.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

Interruption::Interruption() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0)
        throw std::runtime_error("no event descriptor for the link's waits");
}

Interruption::~Interruption()
{
    ::close(fd_);
}

void Interruption::set(bool interrupted)
{
    uint64_t count = 1;
    if (interrupted) {
        if (::write(fd_, &count, sizeof count) != sizeof count) {
            // only fails when the counter is already far above zero
        }
    } else if (::read(fd_, &count, sizeof count) != sizeof count) {
        // EAGAIN: it was not set
    }
}

int Interruption::waitReady(int fd, short events, int timeoutMs) const
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Rounded up: 0.4 ms left must poll for 1 ms, as a timeout of 0 would spin until the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p[2] = {{fd_, POLLIN, 0}, {fd, events, 0}};
        const int rc = ::poll(p, 2, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Tested before fd, so an interruption wins when both are ready; ECANCELED tells it from a
        // failed poll.
        if (p[0].revents & POLLIN) {
            errno = ECANCELED;
            return -1;
        }
        // Also reached when poll reports only an error or hang-up on fd, so 1 does not promise the
        // requested events.
        if (rc > 0)
            return 1;
        if (left <= 0)
            return 0;
    }
}
