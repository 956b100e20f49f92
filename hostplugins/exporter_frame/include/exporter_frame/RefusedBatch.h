// A batch the server refuses for its content (a value it cannot store, a
// statement it cannot parse) would be refused again on every try and hold
// every record behind it. It gets a few tries (kTries unless the refusal is
// final at once); then it is set aside whole:
// written to a file of its own beside the queue on the SD card (dropped
// where there is no card) and reported once with its reason, and the
// records behind it go on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exporter_frame {

// SQLSTATE classes that speak of the statement's content rather than of
// the connection or the server: 21 cardinality violation (a value list of
// the wrong length), 22 data exception, 23 integrity constraint violation,
// 42 syntax error or access rule violation.
bool IsContentRefusal(const std::string& sqlstate);

// The folder a sender's set-aside batches go to: "<store folder>.refused"
// beside its queue's store folder; empty (batches dropped) without one.
std::string RefusedFolder(const std::string& storeFolder);

class RefusedBatch {
public:
    static constexpr int kTries = 3;
    // What a folder of set-aside batches may hold: a stream of refused rows
    // must not fill the card the queue needs.
    static constexpr std::uintmax_t kFolderBytes = 16u << 20;

    explicit RefusedBatch(const char* logPrefix, int tries = kTries, std::uintmax_t folderBytes = kFolderBytes)
        : logPrefix_(logPrefix), tries_(tries), folderBytes_(folderBytes)
    {
    }

    // Counts one refusal of the batch of `size` records at the head of the
    // queue; true once it has had its tries: the caller sets it aside and
    // removes it.
    bool refusedAgain(std::size_t size)
    {
        size_ = size;
        return ++refusals_ >= tries_;
    }
    // The head batch went through or went away: counting starts again.
    void reset() { refusals_ = 0; }
    // How many records the next batch may take: the refused batch is tried
    // again as it was, without the records queued behind it since.
    std::size_t batchLimit(std::size_t max) const { return refusals_ > 0 ? std::min(size_, max) : max; }

    // Writes `records` to a new file in `folder` (created when missing):
    // a first line "# <reason>", then each record as "<length>\n<text>\n"
    // (the queue's own record framing). Says on standard error what became
    // of the batch, and resets the count. Returns the file's path; empty
    // when the batch was dropped (no folder, the folder holding its bytes'
    // worth already, or the file could not be written).
    std::string setAside(const std::string& folder, const std::vector<std::string>& records,
                         const std::string& reason);

private:
    std::string newFilePath(const std::string& folder);

    const char* logPrefix_;
    const int tries_;
    const std::uintmax_t folderBytes_;
    int refusals_ = 0;
    std::size_t size_ = 0;
    unsigned files_ = 0;
};

}  // namespace exporter_frame
