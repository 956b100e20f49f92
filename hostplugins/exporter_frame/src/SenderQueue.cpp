/*
 * Sender-side steps on the queue that carry on when the store fails: the caller's saveData flag is
 * cleared and records stay in RAM, whose size RamBound limits.
 */
#include "exporter_frame/SenderQueue.h"

#include <cstdio>

namespace exporter_frame {

// The message appears only while `saveData` is still set, so repeated failures log once.
void fallBackToRam(const char* logPrefix, bool& saveData)
{
    if (saveData)
        std::fprintf(stderr, "%s forceSwitchToStore failed (store broken), fallback to RAM-only.\n", logPrefix);
    saveData = false;
}

void keepInStore(HybridQueue& queue, const char* logPrefix, bool& saveData)
{
    if (!queue.forceSwitchToStore())
        fallBackToRam(logPrefix, saveData);
}

void dropOldest(HybridQueue& queue, std::size_t count, const char* logPrefix, bool& saveData)
{
    if (!queue.popCommitBatch(count))
        fallBackToRam(logPrefix, saveData);
}

void RamBound::apply(HybridQueue& queue)
{
    const bool full = queue.storeFull();
    if (full && !full_)
        std::fprintf(stderr, "%s SD card store full: its records stay; new records wait in RAM (at most %zu)\n",
                     logPrefix_, cap_);
    else if (!full && full_)
        std::fprintf(stderr, "%s SD card store takes records again\n", logPrefix_);
    // Remembering the last state makes each change between full and not full log once.
    full_ = full;
    const std::size_t dropped = queue.trimRam(cap_);
    if (dropped > 0 && dropped_ == 0)
        std::fprintf(stderr, "%s RAM holds %zu records at most: dropping the oldest\n", logPrefix_, cap_);
    dropped_ += dropped;
    // The total is reported when a call drops nothing and RAM is below the cap, so a long overflow
    // gives one start and one end message.
    if (dropped == 0 && dropped_ > 0 && queue.ramSize() < cap_) {
        std::fprintf(stderr, "%s %zu records dropped from RAM\n", logPrefix_, dropped_);
        dropped_ = 0;
    }
}

}  // namespace exporter_frame
