// What a client has handed to the MQTT library and the broker has not yet
// taken: QoS 0 messages not yet written, QoS 1 and 2 ones not yet
// acknowledged. The library queues without limit, so a broker that stops
// reading (or a script that writes faster than the link) would grow it
// until memory runs out; a message that would pass the bound is refused.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

class MQTTSendBacklog {
public:
    // The bounds: messages (well below the 65535 message ids in use at
    // once) and bytes (payload and topic, plus a fixed share per message
    // for the library's own records).
    static constexpr size_t kMaxMessages = 10000;
    static constexpr size_t kMaxBytes = 16u << 20;
    static constexpr size_t kBytesPerMessage = 128;

    // Reserves room for a message of `bytes`: Refused (nothing reserved)
    // when it would pass a bound, FirstRefused for the first refusal since
    // the backlog last drained to half its bounds (so that a link hovering
    // at the bound is reported once, not at every refusal).
    enum class Room { Reserved, Refused, FirstRefused };
    Room reserve(size_t bytes);
    // The reserved message was refused by the library: its room is free.
    void release(size_t bytes);
    // The reserved message was handed over under `mid`.
    void handed(int mid, size_t bytes);
    // The library wrote or the broker acknowledged message `mid` (possibly
    // before handed() was called for it).
    void taken(int mid);
    // The connection is gone: the library drops what was not written.
    void clear();

private:
    std::mutex mutex_;
    size_t messages_ = 0;
    size_t bytes_ = 0;
    std::unordered_map<int, size_t> pending_;
    std::unordered_set<int> takenEarly_;
    bool refusing_ = false;

    // Ends a refusal period once the backlog is down to half; mutex_ held.
    void drainedLocked();
};
