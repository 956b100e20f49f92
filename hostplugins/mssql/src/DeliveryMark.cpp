/*
 * Keeps a position in a spill file across power cuts, in a small file with two fixed slots that
 * are written in turn. A save overwrites the slot that does not count and syncs it, so the
 * previous position stays readable until the new one is whole. A load takes the valid slot with
 * the higher sequence number; the checksum rules out a half-written one. Which slot counts and its
 * sequence are held in members, so save() calls load() first if that has not happened yet.
 * Fingerprint() hashes the start of a spill file, which ties a position to the file's content as
 * well as its number.
 */
#include "mssql/DeliveryMark.h"

#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace mssql {

namespace {

// Slot i starts at i * kSlotSpacing, so the two never share a block of the
// card: a write torn by a power cut damages one slot only.
constexpr off_t kSlotSpacing = 4096;
// "<sequence> <file> <offset> <fingerprint> <checksum>\n", each 16 hexadecimal digits.
constexpr std::size_t kFieldDigits = 16;
constexpr std::size_t kSlotFields = 5;
// Each field has one separator after it, the newline being the last: 5 * 17 = 85 bytes.
constexpr std::size_t kSlotBytes = kSlotFields * (kFieldDigits + 1);

std::uint64_t fnv1a(const char* data, std::size_t size) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string slotText(std::uint64_t sequence, const SpillPosition& p) {
    char body[kSlotBytes + 1];
    const int n = std::snprintf(body, sizeof body, "%016" PRIx64 " %016llx %016llx %016" PRIx64, sequence, p.file,
                                p.offset, p.fingerprint);
    // The checksum covers the four fields before it with their inner spaces, 4 * 17 - 1 = 67
    // bytes; parseSlot() must hash the same range.
    const std::uint64_t checksum = fnv1a(body, static_cast<std::size_t>(n));
    std::snprintf(body + n, sizeof body - static_cast<std::size_t>(n), " %016" PRIx64 "\n", checksum);
    return body;
}

// The fields of a whole slot; false for a torn or never written one.
bool parseSlot(const std::string& text, std::uint64_t (&fields)[kSlotFields]) {
    if (text.size() != kSlotBytes || text.back() != '\n') return false;
    for (std::size_t f = 0; f < kSlotFields; ++f) {
        const std::size_t at = f * (kFieldDigits + 1);
        if (f > 0 && text[at - 1] != ' ') return false;
        fields[f] = 0;
        for (std::size_t i = at; i < at + kFieldDigits; ++i) {
            const char c = text[i];
            // Only lower-case digits count, as slotText() prints them.
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            fields[f] = fields[f] * 16 + static_cast<std::uint64_t>(digit);
        }
    }
    const std::size_t bodyBytes = (kSlotFields - 1) * (kFieldDigits + 1) - 1;
    return fnv1a(text.data(), bodyBytes) == fields[kSlotFields - 1];
}

// Reads up to `size` bytes at `at`; what was read.
std::string readAt(int fd, off_t at, std::size_t size) {
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, &data[got], size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // An error ends the read like the end of the file does; callers notice by the length.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

bool writeAt(int fd, off_t at, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

SpillPosition DeliveryMark::load() {
    loaded_ = true;
    sequence_ = 0;
    // With no valid slot, slot 1 counts as current, so the next save goes to slot 0.
    counting_ = 1;
    SpillPosition position;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return position;
    bool found = false;
    for (int slot = 0; slot < 2; ++slot) {
        std::uint64_t fields[kSlotFields];
        // `found` lets the first valid slot in even with sequence 0; after that only a higher
        // number wins.
        if (!parseSlot(readAt(fd, slot * kSlotSpacing, kSlotBytes), fields) || (found && fields[0] <= sequence_))
            continue;
        found = true;
        sequence_ = fields[0];
        counting_ = slot;
        position = {fields[1], fields[2], fields[3]};
    }
    ::close(fd);
    return position;
}

bool DeliveryMark::create() {
    if (::access(path_.c_str(), F_OK) == 0) return true;
    loaded_ = true;
    sequence_ = 0;
    counting_ = 1;
    // Both slots start valid, with sequence 1 in slot 0 and 0 in slot 1, so slot 0 counts. The
    // first save then writes sequence 2 to slot 1.
    std::string content = slotText(1, {});
    content.resize(kSlotSpacing, '\n');
    content += slotText(0, {});
    if (!platform::replaceFileDurably(path_, content)) return false;
    sequence_ = 1;
    counting_ = 0;
    return true;
}

bool DeliveryMark::save(const SpillPosition& position) {
    if (!loaded_) load();
    if (::access(path_.c_str(), F_OK) != 0 && !create()) return false;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const int slot = 1 - counting_;
    const bool written = writeAt(fd, slot * kSlotSpacing, slotText(sequence_ + 1, position)) && ::fdatasync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // After a failure the members stay as they were, so the next try writes the same slot again
    // and leaves the counting one alone.
    if (!written || !closed) return false;
    ++sequence_;
    counting_ = slot;
    return true;
}

bool DeliveryMark::clear() { return ::access(path_.c_str(), F_OK) != 0 || save({}); }

bool DeliveryMark::Fingerprint(const std::string& path, unsigned long long offset, std::uint64_t& fingerprint) {
    const std::size_t size = static_cast<std::size_t>(std::min<unsigned long long>(offset, kFingerprintBytes));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string head = readAt(fd, 0, size);
    ::close(fd);
    // A file shorter than the offset asks for cannot be the one the position was taken from.
    if (head.size() != size) return false;
    fingerprint = fnv1a(head.data(), head.size());
    return true;
}

}  // namespace mssql
