// Receiving Modbus TCP answers on a connected socket. Frames are cut by
// the MBAP header's length field, never by what the PDU seems to hold, so
// a frame whose length disagrees with its content is read whole and
// refused by the PDU checks instead of leaving bytes behind for the next
// request. A frame of another transaction (the late or doubled answer of
// an earlier request, or one that belongs to nobody) is read and dropped:
// the request goes on waiting for its own answer.
#pragma once

#include "platform/Interruption.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbap {

// Transaction id, protocol id, length, unit id.
constexpr size_t kHeaderBytes = 7;
// The length field counts the unit id and the PDU (at least its function,
// at most 253 bytes).
constexpr unsigned kMinLength = 2;
constexpr unsigned kMaxLength = 254;
// Frames of other transactions dropped while one answer is awaited before
// the stream counts as out of step: a server that doubles its answers, or
// a late answer, sends one or two.
constexpr unsigned kMaxForeignFrames = 16;

// Receives the answer of `transaction` on `socket` into `adu` (unit id and
// PDU, kMinLength to kMaxLength bytes). A frame has to begin within
// responseTimeoutMs of the call and be complete by then or within
// frameTimeoutMs of its first byte, whichever is later. Returns 0, or -1
// with errno:
//   ETIMEDOUT   no answer of its own began in time (frames of other
//               transactions that keep coming included), or a frame
//               stopped;
//   ECONNRESET  the peer closed the connection;
//   ECANCELED   `interruption` was set;
//   EPROTO      a header no frame can start with (protocol id other than
//               0, length out of range): the stream is out of step and
//               nothing after it can be framed; or more than
//               kMaxForeignFrames frames of other transactions;
//   or the socket's own error.
int receiveAnswer(int socket, uint16_t transaction, int responseTimeoutMs, int frameTimeoutMs,
                  const Interruption& interruption, std::vector<uint8_t>& adu);

}  // namespace mbap
