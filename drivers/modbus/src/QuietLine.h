// Serial answers carry no request id: after a request that ended without a
// valid answer (timeout, bad checksum, another slave's or a garbled one),
// its answer may still be on its way and would match the next request by
// slave, function and byte count. Before that next request the line must
// first stay quiet for one response timeout; whatever arrives meanwhile is
// read and thrown away. After a valid answer nothing is waited for.
#pragma once

#include "platform/Interruption.h"

#include <cstdint>

class QuietLine {
public:
    // Its waits are cut short by `interruption`.
    explicit QuietLine(const Interruption& interruption) : interruption_(interruption) {}

    // How the last request ended: with an answer of the slave addressed to
    // that request (its data or an exception), or without one.
    void requestEnded(bool answered) { unsettled_ = !answered; }

    // Before a request on the serial device `fd`: when the last request
    // ended without an answer, waits until `fd` has been quiet for quietMs,
    // discarding what it reads, and gives up waiting after kMaxQuietWaits
    // times quietMs. 0 when the request may go out; -1 with errno ECANCELED
    // when interrupted.
    int settle(int fd, int quietMs);

private:
    static constexpr int kMaxQuietWaits = 4;

    const Interruption& interruption_;
    bool unsettled_ = false;
};

// A response timeout of `seconds` and `microseconds` in whole milliseconds.
inline int timeoutMs(uint32_t seconds, uint32_t microseconds)
{
    return static_cast<int>(seconds * 1000 + (microseconds + 999) / 1000);
}
