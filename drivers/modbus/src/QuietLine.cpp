/*
 * Polls the serial device together with the interruption's descriptor and reads away what arrives;
 * each read restarts the quiet period, while a fixed deadline bounds the whole wait.
 */
#include "QuietLine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

int QuietLine::settle(int fd, int quietMs)
{
    // unsettled_ is not cleared here but by requestEnded(), so an interrupted wait starts afresh
    // on the next call.
    if (!unsettled_ || fd < 0)
        return 0;
    using Clock = std::chrono::steady_clock;
    const auto quiet = std::chrono::milliseconds(quietMs);
    // This deadline never moves: with quietMs 500 a line that keeps sending delays the request by
    // about 2000 ms at most.
    const Clock::time_point giveUp = Clock::now() + kMaxQuietWaits * quiet;
    Clock::time_point quietUntil = Clock::now() + quiet;
    while (true) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point end = std::min(quietUntil, giveUp);
        if (now >= end)
            return 0;
        // Rounded up, because a remainder below one millisecond would otherwise give poll() a
        // timeout of 0 and make the loop spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        pollfd p[2] = {{interruption_.descriptor(), POLLIN, 0}, {fd, POLLIN, 0}};
        const int rc = ::poll(p, 2, static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (p[0].revents & POLLIN) {
            errno = ECANCELED;
            return -1;
        }
        // A line that fails or hangs up: the request will tell.
        if (rc < 0 || (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)))
            return 0;
        if (rc == 0)
            continue;
        char discarded[256];
        const ssize_t n = ::read(fd, discarded, sizeof discarded);
        if (n > 0)
            quietUntil = Clock::now() + quiet;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return 0;
    }
}
