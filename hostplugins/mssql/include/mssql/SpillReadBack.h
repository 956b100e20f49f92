// The mover's read-back of one connection's spill files ("<key>.<n>" in
// the store folder), oldest first. Row groups read from a file stay in it
// until they have left the sending queue; only then is the handled part
// noted in the connection's DeliveryMark, and a file handled to its end
// removed. Nothing is rewritten, so reading back needs no room on the card:
// a full card is read back like any other. After a restart or a power cut
// the read-back goes on from the mark, so what is sent again is at most
// what left the sending queue since the mark was last saved (while the mark
// file cannot be made, on a full card that never had one: what was sent
// from the current file so far), and nothing is lost.
//
// Which row groups have left the sending queue is counted: the mover
// reports every row group it appends there (read back or moved directly),
// and the writer only takes from the front, a failed write putting its row
// group back in its place. Those gone from the queue are the handled ones.
#pragma once

#include "mssql/DatabaseClient.h"
#include "mssql/DeliveryMark.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace mssql {

class SpillReadBack {
public:
    SpillReadBack(std::string directory, std::string key);

    const std::string& directory() const { return directory_; }
    const std::string& key() const { return key_; }

    // Whether a spill file holds row groups not read yet.
    bool unread() { return next(); }
    // Appends the next block of up to ContinueTransmission::kLinesPerRead
    // row groups to `sending` (under `sendingMutex`). False when nothing
    // could be read: none left, or the file cannot be read.
    bool readInto(RowGroupQueue& sending, std::mutex& sendingMutex);
    // Counts `n` row groups the mover appended to the sending queue directly.
    void appended(std::size_t n) { appended_ += n; }
    // Notes on the card what has left the sending queue, now `sendingSize`
    // long, and removes the files handled to their end.
    void commit(std::size_t sendingSize);
    // Makes the mark file while the card has room for it.
    void prepare() { mark_.create(); }

private:
    // The row groups appended up to `index` (counted from the start) end at
    // `offset` in spill file `file`.
    struct Checkpoint {
        unsigned long long index;
        unsigned long long file;
        unsigned long long offset;
    };

    // Moves on to the file holding unread row groups, if need be; false
    // when there is none.
    bool next();
    // Where to begin in a file not read yet: after the mark when it is this file's.
    unsigned long long resumeOffset(unsigned long long file);
    // Removes the file of handled_ when it is handled to its end.
    bool removeIfHandled();
    std::string path(unsigned long long file) const;

    const std::string directory_;
    const std::string key_;
    DeliveryMark mark_;
    unsigned long long file_ = 0;    // the file being read; 0 before the first
    unsigned long long offset_ = 0;  // where its unread part begins
    unsigned long long appended_ = 0;
    std::deque<Checkpoint> inFlight_;
    SpillPosition handled_;
    bool unsaved_ = false;
};

}  // namespace mssql
