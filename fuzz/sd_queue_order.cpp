// The SD-card queue as its senders use it: records pushed, handed out in
// batches and committed, the queue moved to its store and back, and opened
// again on the same store folder, in the order the input gives. What is
// handed out must be what was pushed, oldest first, none lost or repeated;
// a queue opened again on a store holding every record must hand them out
// in the same order.
#include "FuzzSupport.h"

#include "common/HybridQueue.h"

#include <cstdlib>
#include <deque>
#include <memory>

static fuzz::Workspace workspace("sdqueueorder");

namespace {

void expectFront(HybridQueue& queue, const std::deque<std::string>& model, size_t max)
{
    std::vector<Record> records;
    if (!queue.peekBatch(records, max))
        std::abort();
    if (records.size() != std::min(max, model.size()) || queue.size() != model.size())
        std::abort();
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].payload != model[i])
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    workspace.clear();
    const std::string store = workspace.path() + "/store";
    fuzz::ChunkReader input(data, size);
    const size_t capacity = 1 + input.byte() % 8;
    auto queue = std::make_unique<HybridQueue>(store, true, capacity);
    std::deque<std::string> model;
    for (int step = 0; !input.empty() && step < 64; ++step) {
        const uint8_t operation = input.byte();
        switch (operation % 6) {
        case 0:
        case 1: {
            Record record;
            const std::string payload = input.next();
            if (!queue->push(payload, record))
                std::abort();
            model.push_back(payload);
            break;
        }
        case 2:
            expectFront(*queue, model, 1 + operation / 8 % 8);
            break;
        case 3: {
            const size_t n = std::min<size_t>(operation / 8 % 8, model.size());
            expectFront(*queue, model, n);
            if (!queue->popCommitBatch(n))
                std::abort();
            model.erase(model.begin(), model.begin() + static_cast<long>(n));
            break;
        }
        case 4:
            if (operation & 8)
                queue->forceSwitchToStore();
            else
                queue->trySwitchToRam();
            break;
        default:
            // While the queue is in its store every record is there, so a
            // queue opened again finds them all.
            if (queue->inStore()) {
                queue.reset();
                queue = std::make_unique<HybridQueue>(store, true, capacity);
            }
            break;
        }
        expectFront(*queue, model, model.size());
    }
    return 0;
}
