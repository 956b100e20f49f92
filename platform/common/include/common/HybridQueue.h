// A first-in first-out queue of text records that lives in RAM and moves to
// files in a store folder (on the SD card) while its sender cannot deliver.
// Safe between one producer thread and one sender thread (every operation
// takes the queue's lock).
//
// Store format: the folder <store directory>/<storage key>/ holds segment
// files "<sequence>.seg" (sequence: 20 decimal digits, oldest lowest), each
// a run of records written as "<payload length in bytes>\n<payload>\n".
// A persistent queue finds the records a previous run left there and hands
// them out first.
//
// A store that cannot be written (a full card) is not given up: what it
// holds stays and is handed out, new records wait in RAM behind it, and
// writing is tried again every kFullRetry (or at once after a commit freed
// room). Only a store that cannot be read is abandoned.
#pragma once

#include "common/Export.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One queue record.
struct Record {
    uint64_t sequence = 0;  // filled by the queue
    std::string payload;

    Record() {}
    ~Record() {}
};

class COMMON_API HybridQueue {
public:
    // Records RAM holds at most, whatever the capacity: a queue whose
    // records cannot go to a store refuses records beyond it. (Senders keep
    // RAM far below it with trimRam.)
    static constexpr size_t kRamLimit = 100000;
    // How long a store that could not be written is left alone before the
    // next try.
    static constexpr std::chrono::seconds kFullRetry{5};

    // storeFolder: the folder of this queue's files (already resolved with
    // platform::hostPath), used only when `persistent`. capacity: records
    // held in RAM before a persistent queue moves to its store.
    HybridQueue(std::string storeFolder, bool persistent, size_t capacity);
    HybridQueue(const HybridQueue&) = delete;
    HybridQueue& operator=(const HybridQueue&) = delete;

    // Appends `payload`; `record` receives the queued record. False when the
    // record could not be queued (RAM at kRamLimit and the store unusable
    // or full).
    bool push(const std::string& payload, Record& record);
    // Replaces `records` with up to `max` oldest records, not removed.
    // False (and `records` empty) when the store could not be read: the
    // store is then broken, the queue drops its stored records and goes on
    // with those in RAM.
    bool peekBatch(std::vector<Record>& records, size_t max);
    // Removes the n oldest records (fewer when fewer are queued). False when
    // the store could not be updated: the store is then broken, the queue
    // drops its stored records and removes the RAM records among the n.
    // A partly delivered segment that cannot be rewritten (no room) is not
    // a failure: the delivered records are skipped in RAM's bookkeeping
    // until the segment goes (only a restart in between sends them again).
    bool popCommitBatch(size_t n);
    // While new records stay in RAM (no usable store, or the store full),
    // drops the oldest RAM records beyond `cap`; stored records are never
    // touched. Returns how many were dropped.
    size_t trimRam(size_t cap);

    size_t size() const;
    bool empty() const;

    // Moves every RAM record into the store; later pushes go to the store.
    // False when the queue has no usable store (not persistent, the folder
    // cannot be used, or the store could not be read); the queue then stays
    // in RAM. A full store is usable: the records it cannot take wait in
    // RAM, behind the stored ones, until it has room.
    bool forceSwitchToStore();
    // Returns to RAM when the store holds no record; true when the queue is
    // in RAM afterwards.
    bool trySwitchToRam();

    bool persistent() const { return persistent_; }
    // True while records go to the store.
    bool inStore() const;
    // True while the store has a usable folder and could be read.
    bool storeUsable() const;
    // True while the last write to the store failed (the card full).
    bool storeFull() const;
    // Records waiting in RAM.
    size_t ramSize() const;
    // The folder of the store while it is usable, else empty.
    std::string storeFolder() const;

private:
    struct Segment {
        uint64_t number = 0;
        size_t count = 0;    // records still queued
        size_t skipped = 0;  // delivered records still at the front of the file
    };

    bool loadStoreLocked();
    bool appendToStoreLocked(const std::vector<std::string>& payloads);
    bool readSegmentLocked(const Segment& segment, std::vector<std::string>& payloads) const;
    bool writeSegmentLocked(uint64_t number, const std::vector<std::string>& payloads) const;
    std::string segmentPath(uint64_t number) const;
    bool moveRamToStoreLocked();
    // Moves RAM into the store unless a write failed lately; false (the
    // store marked full) when that fails.
    bool storeRamLocked();
    bool usableLocked() const { return persistent_ && !storeBroken_; }
    void abandonStoreLocked();

    const std::string folder_;
    const bool persistent_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    bool inStore_ = false;
    bool storeBroken_ = false;
    bool storeFull_ = false;
    std::chrono::steady_clock::time_point retryAt_{};
    uint64_t nextSequence_ = 1;
    std::deque<Record> ram_;
    std::deque<Segment> segments_;  // oldest first
    size_t storeCount_ = 0;
};

class COMMON_API QueueFactory {
public:
    // A queue for one connection. storeDirectory: the folder of all stores of
    // one exporter ("/mnt/SD/postgresql", looked up through
    // platform::hostPath); key: the connection's storage key
    // (QueuePathResolver::makeKey); persistent: the connection saves data and
    // the store is ready; number and owner ("Ferrun", "Mirelle", "Gandry")
    // name the queue in messages. Never returns an empty pointer: a store
    // that cannot be opened gives a queue whose forceSwitchToStore fails.
    static std::shared_ptr<HybridQueue> MakeHybridQueue(const std::string& storeDirectory, const std::string& key,
                                                        bool persistent, size_t capacity, int number,
                                                        const std::string& owner);
};

class COMMON_API QueuePathResolver {
public:
    // A folder name for an ordered list of texts: "q" and 16 hexadecimal
    // digits of a hash over the texts and their lengths; the same list
    // always gives the same key.
    static std::string makeKey(const std::vector<std::string>& parts);
    // Creates the store directory (through platform::hostPath) if needed;
    // true when it is a writable folder.
    static bool ensureDir(const std::string& storeDirectory);
    // Removes the stores in the store directory whose key is not in `keys`.
    // Only folders named like a key are touched. True when every orphan was
    // removed.
    static bool cleanupOrphans(const std::string& storeDirectory, const std::vector<std::string>& keys);
};
