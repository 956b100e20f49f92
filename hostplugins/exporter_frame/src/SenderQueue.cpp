#include "exporter_frame/SenderQueue.h"

#include <cstdio>

namespace exporter_frame {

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

}  // namespace exporter_frame
