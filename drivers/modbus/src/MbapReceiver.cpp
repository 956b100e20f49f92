#include "MbapReceiver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace mbap {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what `socket` has, at most `size` bytes and at least one, waiting
// for it until `deadline`: the count, or -1 with errno.
ssize_t readSome(int socket, uint8_t* data, size_t size, Clock::time_point deadline,
                 const Interruption& interruption)
{
    while (true) {
        const ssize_t n = ::recv(socket, data, size, MSG_DONTWAIT);
        if (n > 0)
            return n;
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (interruption.waitReady(socket, POLLIN, static_cast<int>(left)) < 0)
            return -1;
    }
}

int readExact(int socket, uint8_t* data, size_t size, Clock::time_point deadline, const Interruption& interruption)
{
    while (size > 0) {
        const ssize_t n = readSome(socket, data, size, deadline, interruption);
        if (n < 0)
            return -1;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int receiveAnswer(int socket, uint16_t transaction, int responseTimeoutMs, int frameTimeoutMs,
                  const Interruption& interruption, std::vector<uint8_t>& adu)
{
    const Clock::time_point answerBy = Clock::now() + std::chrono::milliseconds(responseTimeoutMs);
    uint8_t header[kHeaderBytes];
    for (unsigned foreign = 0;; ++foreign) {
        if (foreign > kMaxForeignFrames) {
            errno = EPROTO;
            return -1;
        }
        const ssize_t first = readSome(socket, header, sizeof header, answerBy, interruption);
        if (first < 0)
            return -1;
        // A frame that began in time may take the rest of the response
        // timeout, and at least the frame timeout after its first byte.
        const Clock::time_point frameBy =
            std::max(answerBy, Clock::now() + std::chrono::milliseconds(frameTimeoutMs));
        if (readExact(socket, header + first, sizeof header - static_cast<size_t>(first), frameBy, interruption) < 0)
            return -1;
        const unsigned id = header[0] << 8 | header[1];
        const unsigned protocol = header[2] << 8 | header[3];
        const unsigned length = header[4] << 8 | header[5];
        if (protocol != 0 || length < kMinLength || length > kMaxLength) {
            errno = EPROTO;
            return -1;
        }
        adu.resize(length);
        adu[0] = header[6];
        if (readExact(socket, adu.data() + 1, length - 1, frameBy, interruption) < 0)
            return -1;
        if (id == transaction)
            return 0;
        // Frames of other transactions that never stop coming: the wait
        // for this one's ends with its response timeout all the same.
        if (Clock::now() >= answerBy) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

}  // namespace mbap
