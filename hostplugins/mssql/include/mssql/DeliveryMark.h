// How far the read-back of a connection's spill files has got, kept on the
// SD card beside them ("<key>.mark"): in spill file number `file`, the row
// groups before byte `offset` have left the sending queue (written or set
// aside by the writer). `fingerprint` hashes the file's first bytes (up to
// the offset, at most kFingerprintBytes), which never change once written,
// so a mark never applies to another file of that number (one begun anew,
// or one an older version of the exporter shortened by rewriting it).
//
// The mark file holds two slots, written in place in turn, each with a
// sequence number and a checksum; the newest whole slot counts. A save
// never touches the slot that counts, so a save cut short (a power cut, a
// failing card) leaves the previous mark whole, and once the file exists a
// save needs no room on the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mssql {

struct SpillPosition {
    unsigned long long file = 0;  // 0: no file
    unsigned long long offset = 0;
    std::uint64_t fingerprint = 0;
};

class DeliveryMark {
public:
    static constexpr std::size_t kFingerprintBytes = 4096;

    explicit DeliveryMark(std::string path) : path_(std::move(path)) {}

    // The position of the newest whole slot; no file when there is none.
    SpillPosition load();
    // Makes the mark file (holding no position) when it is missing: this
    // needs room on the card, so it is done while the card has some.
    bool create();
    // Saves `position` in the slot that does not count, making the file
    // when missing. False when that failed: the previous mark still counts.
    bool save(const SpillPosition& position);
    // Saves "no position" (in place) when the mark file exists. False when
    // that failed: the previous mark still counts.
    bool clear();

    // The fingerprint of the spill file at `path` for a mark at `offset`;
    // false when the file holds fewer bytes or cannot be read.
    static bool Fingerprint(const std::string& path, unsigned long long offset, std::uint64_t& fingerprint);

private:
    bool loaded_ = false;
    std::uint64_t sequence_ = 0;  // of the slot that counts
    int counting_ = 1;            // the slot that counts; a save writes the other
    const std::string path_;
};

}  // namespace mssql
