#include "mqttdriver/MQTTSendBacklog.h"

bool MQTTSendBacklog::reserve(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t cost = bytes + kBytesPerMessage;
    if (messages_ + 1 > kMaxMessages || (messages_ > 0 && bytes_ + cost > kMaxBytes))
        return false;
    ++messages_;
    bytes_ += cost;
    return true;
}

void MQTTSendBacklog::release(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t cost = bytes + kBytesPerMessage;
    messages_ = messages_ > 0 ? messages_ - 1 : 0;
    bytes_ = bytes_ > cost ? bytes_ - cost : 0;
}

void MQTTSendBacklog::handed(int mid, size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
}

void MQTTSendBacklog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_ = 0;
    bytes_ = 0;
    pending_.clear();
    takenEarly_.clear();
}
