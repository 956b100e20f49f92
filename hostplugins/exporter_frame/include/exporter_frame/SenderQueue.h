// How the exporters' senders work through their queue: batch size, when to
// pause between batches, and what a failing SD-card store turns them into.
#pragma once

#include "common/HybridQueue.h"

#include <cstddef>
#include <string>
#include <vector>

namespace exporter_frame {

// Records a sender writes in one statement or request at most.
constexpr std::size_t kSenderBatch = 100;

// The texts of a batch's records, in order.
inline std::vector<std::string> payloadsOf(const std::vector<Record>& batch)
{
    std::vector<std::string> payloads;
    for (const Record& record : batch)
        payloads.push_back(record.payload);
    return payloads;
}

// True when less than a batch is waiting: the sender may then pause to let
// the next batch gather. With a backlog it sends batch after batch.
inline bool caughtUp(const HybridQueue& queue)
{
    return queue.size() < kSenderBatch;
}

// The queue's store failed (forceSwitchToStore, peekBatch or popCommitBatch
// answered false): the first time (`saveData` still set) prints
// "<logPrefix> forceSwitchToStore failed (store broken), fallback to
// RAM-only." on standard error; clears `saveData`, so the sender goes on as
// a RAM-only sender.
void fallBackToRam(const char* logPrefix, bool& saveData);

// Moves `queue` to its store so a failed batch is kept (forceSwitchToStore);
// fallBackToRam when the store is broken.
void keepInStore(HybridQueue& queue, const char* logPrefix, bool& saveData);

// Removes the `count` oldest records of `queue` (written or given up);
// fallBackToRam when the store fails on it.
void dropOldest(HybridQueue& queue, std::size_t count, const char* logPrefix, bool& saveData);

// Keeps the records waiting in RAM at most `cap` while they cannot go to
// the card (no store, or the card full): the oldest RAM records go first,
// stored records never. Says on standard error when the card fills and
// when it takes records again, and how many records were dropped (the
// first drop at once, the total once RAM is below the cap again).
class RamBound {
public:
    RamBound(const char* logPrefix, std::size_t cap) : logPrefix_(logPrefix), cap_(cap) {}

    // Called by the sender before it takes a batch.
    void apply(HybridQueue& queue);

private:
    const char* logPrefix_;
    std::size_t cap_;
    bool full_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace exporter_frame
