/*
 * Counts the messages and bytes given to the MQTT library and not yet reported as taken, and
 * refuses more past a limit. A publisher calls reserve() first, then handed() with the message id,
 * or release() if publishing failed. taken() gives the room back, and clear() resets the counts.
 * One mutex guards the shared state.
 */
#include "mqttdriver/MQTTSendBacklog.h"

MQTTSendBacklog::Room MQTTSendBacklog::reserve(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t cost = bytes + kBytesPerMessage;
    // The byte limit applies only while something is waiting, so a single message larger than the
    // whole limit can still go out.
    if (messages_ + 1 > kMaxMessages || (messages_ > 0 && bytes_ + cost > kMaxBytes)) {
        const bool first = !refusing_;
        refusing_ = true;
        return first ? Room::FirstRefused : Room::Refused;
    }
    ++messages_;
    bytes_ += cost;
    return Room::Reserved;
}

void MQTTSendBacklog::drainedLocked()
{
    // The flag only chooses between FirstRefused and Refused. Resetting it at half of both limits
    // keeps a backlog that hovers at the limit from being reported again and again.
    if (messages_ <= kMaxMessages / 2 && bytes_ <= kMaxBytes / 2)
        refusing_ = false;
}

void MQTTSendBacklog::release(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t cost = bytes + kBytesPerMessage;
    messages_ = messages_ > 0 ? messages_ - 1 : 0;
    bytes_ = bytes_ > cost ? bytes_ - cost : 0;
    drainedLocked();
}

void MQTTSendBacklog::handed(int mid, size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // taken() can run before the id is recorded here; it then left the id in takenEarly_, and
        // the room is given back below, after the block has unlocked the mutex that release()
        // locks again.
        if (takenEarly_.erase(mid) == 0) {
            pending_[mid] += bytes + kBytesPerMessage;
            return;
        }
    }
    release(bytes);
}

void MQTTSendBacklog::taken(int mid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pending_.find(mid);
    if (found == pending_.end()) {
        takenEarly_.insert(mid);
        return;
    }
    messages_ = messages_ > 0 ? messages_ - 1 : 0;
    bytes_ = bytes_ > found->second ? bytes_ - found->second : 0;
    pending_.erase(found);
    drainedLocked();
}

void MQTTSendBacklog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_ = 0;
    bytes_ = 0;
    pending_.clear();
    takenEarly_.clear();
    refusing_ = false;
}
