// The SD-card queue's segment reader: up to three segment files of a
// persistent queue's store (parts of the input, cut at NUL bytes) found by
// a new queue, handed out in batches, committed and added to.
#include "FuzzSupport.h"

#include "common/HybridQueue.h"

static fuzz::Workspace workspace("sdqueue");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    workspace.clear();
    const std::vector<std::string> parts = fuzz::splitParts(data, size, 3);
    const char* const names[] = {"00000000000000000001.seg", "00000000000000000002.seg", "00000000000000000010.seg"};
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].empty())
            workspace.write(std::string("store/") + names[i], parts[i]);
    }
    HybridQueue queue(workspace.path() + "/store", true, 4);
    std::vector<Record> records;
    for (int round = 0; round < 4 && queue.peekBatch(records, 3) && !records.empty(); ++round)
        queue.popCommitBatch(records.size() - round % 2);
    Record record;
    queue.push("after", record);
    queue.peekBatch(records, 10);
    queue.trySwitchToRam();
    return 0;
}
