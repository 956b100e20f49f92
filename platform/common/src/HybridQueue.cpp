#include "common/HybridQueue.h"

#include "platform/ReplaceFile.h"
#include "platform/HostPath.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Records per segment file: one sender batch, so a delivered batch usually
// removes whole files.
constexpr size_t kSegmentRecords = 100;
constexpr const char* kSegmentSuffix = ".seg";
constexpr size_t kNumberDigits = 20;  // the sequence in a segment file name

bool isSegmentName(const std::string& name)
{
    const std::string suffix = kSegmentSuffix;
    return name.size() == kNumberDigits + suffix.size() && name.compare(kNumberDigits, suffix.size(), suffix) == 0 &&
           std::all_of(name.begin(), name.begin() + kNumberDigits, [](char c) { return c >= '0' && c <= '9'; });
}

std::string encode(const std::string& payload)
{
    return std::to_string(payload.size()) + "\n" + payload + "\n";
}

bool readFile(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Parses the records of a segment's content; `valid` gets the length of
// the well-formed prefix. False when something follows that prefix.
bool decode(const std::string& content, std::vector<std::string>& payloads, size_t& valid)
{
    size_t at = 0;
    valid = 0;
    while (at < content.size()) {
        const size_t newline = content.find('\n', at);
        if (newline == std::string::npos || newline == at || newline - at > 19)
            return false;
        uint64_t length = 0;
        for (size_t i = at; i < newline; ++i) {
            if (content[i] < '0' || content[i] > '9')
                return false;
            length = length * 10 + static_cast<uint64_t>(content[i] - '0');
        }
        const size_t start = newline + 1;
        if (length > content.size() - start || content.size() - start - length < 1 ||
            content[start + length] != '\n')
            return false;
        payloads.push_back(content.substr(start, length));
        at = start + length + 1;
        valid = at;
    }
    return true;
}


}  // namespace

HybridQueue::HybridQueue(std::string storeFolder, bool persistent, size_t capacity)
    : folder_(std::move(storeFolder)), persistent_(persistent), capacity_(std::max<size_t>(capacity, 1))
{
    if (persistent_) {
        std::lock_guard<std::mutex> lock(mutex_);
        storeBroken_ = !loadStoreLocked();
        inStore_ = !storeBroken_ && storeCount_ > 0;
    }
}

std::string HybridQueue::segmentPath(uint64_t number) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%020" PRIu64, number);
    return folder_ + "/" + name + kSegmentSuffix;
}

// Finds the segments a previous run left, oldest first, and cuts each one
// back to its well-formed records (a record torn by a power loss goes).
bool HybridQueue::loadStoreLocked()
{
    std::error_code error;
    fs::create_directories(folder_, error);
    if (!fs::is_directory(folder_, error) || ::access(folder_.c_str(), W_OK | X_OK) != 0)
        return false;
    std::vector<uint64_t> numbers;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, error)) {
        const std::string name = entry.path().filename().string();
        if (isSegmentName(name))
            numbers.push_back(std::stoull(name.substr(0, kNumberDigits)));
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            fs::remove(entry.path(), error);  // an unfinished rewrite
    }
    if (error)
        return false;
    std::sort(numbers.begin(), numbers.end());
    for (uint64_t number : numbers) {
        std::string content;
        if (!readFile(segmentPath(number), content))
            return false;
        std::vector<std::string> payloads;
        size_t valid = 0;
        if (!decode(content, payloads, valid) &&
            ::truncate(segmentPath(number).c_str(), static_cast<off_t>(valid)) != 0)
            return false;
        if (payloads.empty()) {
            fs::remove(segmentPath(number), error);
            continue;
        }
        segments_.push_back({number, payloads.size()});
        storeCount_ += payloads.size();
    }
    return true;
}

bool HybridQueue::readSegmentLocked(const Segment& segment, std::vector<std::string>& payloads) const
{
    std::string content;
    size_t valid = 0;
    if (!readFile(segmentPath(segment.number), content) || !decode(content, payloads, valid) ||
        payloads.size() != segment.skipped + segment.count)
        return false;
    payloads.erase(payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(segment.skipped));
    return true;
}

bool HybridQueue::writeSegmentLocked(uint64_t number, const std::vector<std::string>& payloads) const
{
    std::string content;
    for (const std::string& payload : payloads)
        content += encode(payload);
    return platform::replaceFile(segmentPath(number), content);
}

// Appends payloads at the end of the store: into the last segment while it
// has room, else into new segments. A failed append leaves the store as it
// was.
bool HybridQueue::appendToStoreLocked(const std::vector<std::string>& payloads)
{
    size_t next = 0;
    while (next < payloads.size()) {
        if (segments_.empty() || segments_.back().skipped + segments_.back().count >= kSegmentRecords) {
            const uint64_t number = segments_.empty() ? 1 : segments_.back().number + 1;
            segments_.push_back({number, 0});
        }
        Segment& tail = segments_.back();
        const size_t take = std::min(kSegmentRecords - tail.skipped - tail.count, payloads.size() - next);
        std::string content;
        for (size_t i = next; i < next + take; ++i)
            content += encode(payloads[i]);
        const std::string path = segmentPath(tail.number);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct stat before {};
        bool ok = fd >= 0 && ::fstat(fd, &before) == 0;
        if (ok && !platform::writeAll(fd, content)) {
            ok = false;
            if (::ftruncate(fd, before.st_size) != 0) {
                // The torn record is cut off when the store is loaded again.
            }
        }
        if (fd >= 0 && ::close(fd) != 0)
            ok = false;
        if (!ok) {
            if (tail.skipped + tail.count == 0) {
                ::unlink(path.c_str());
                segments_.pop_back();
            }
            return false;
        }
        tail.count += take;
        storeCount_ += take;
        next += take;
    }
    return true;
}

bool HybridQueue::moveRamToStoreLocked()
{
    // Whole segments at a time; what is written leaves RAM, so a failure
    // half way keeps every record once and in order.
    while (!ram_.empty()) {
        std::vector<std::string> payloads;
        for (size_t i = 0; i < ram_.size() && i < kSegmentRecords; ++i)
            payloads.push_back(ram_[i].payload);
        if (!appendToStoreLocked(payloads))
            return false;
        ram_.erase(ram_.begin(), ram_.begin() + static_cast<std::ptrdiff_t>(payloads.size()));
    }
    return true;
}

bool HybridQueue::storeRamLocked()
{
    const auto now = std::chrono::steady_clock::now();
    if (storeFull_ && now < retryAt_)
        return false;
    if (moveRamToStoreLocked()) {
        storeFull_ = false;
        return true;
    }
    storeFull_ = true;
    retryAt_ = now + kFullRetry;
    return false;
}

bool HybridQueue::push(const std::string& payload, Record& record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    record.sequence = nextSequence_;
    record.payload = payload;
    // The record joins RAM first; a queue in its store (or whose RAM is
    // full) then moves RAM there, so the order holds whatever part fits.
    if (ram_.size() >= std::max(capacity_, kRamLimit) && !(usableLocked() && storeRamLocked()))
        return false;
    ram_.push_back(record);
    ++nextSequence_;
    if (usableLocked() && (inStore_ || ram_.size() > capacity_) && storeRamLocked())
        inStore_ = true;
    return true;
}

bool HybridQueue::peekBatch(std::vector<Record>& records, size_t max)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records.clear();
    // Store records are older than every RAM record.
    uint64_t sequence = 0;
    for (const Segment& segment : segments_) {
        if (records.size() >= max)
            break;
        std::vector<std::string> payloads;
        if (!readSegmentLocked(segment, payloads)) {
            records.clear();
            abandonStoreLocked();
            return false;
        }
        for (std::string& payload : payloads) {
            if (records.size() >= max)
                break;
            Record record;
            record.sequence = ++sequence;
            record.payload = std::move(payload);
            records.push_back(std::move(record));
        }
    }
    for (const Record& record : ram_) {
        if (records.size() >= max)
            break;
        records.push_back(record);
    }
    return true;
}

bool HybridQueue::popCommitBatch(size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The RAM records among the n: those behind every stored one.
    const size_t fromRam = std::min(n - std::min(n, storeCount_), ram_.size());
    const size_t storedBefore = storeCount_;
    bool committed = true;
    while (n > 0 && !segments_.empty()) {
        Segment& head = segments_.front();
        if (n >= head.count) {
            std::error_code error;
            if (!fs::remove(segmentPath(head.number), error) && error) {
                committed = false;
                break;
            }
            n -= head.count;
            storeCount_ -= head.count;
            segments_.pop_front();
            continue;
        }
        std::vector<std::string> payloads;
        if (!readSegmentLocked(head, payloads)) {
            committed = false;
            break;
        }
        payloads.erase(payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(n));
        if (writeSegmentLocked(head.number, payloads))
            head.skipped = 0;
        else
            head.skipped += n;  // no room for the rewrite: remembered here
        head.count -= n;
        storeCount_ -= n;
        n = 0;
    }
    if (!committed)
        abandonStoreLocked();
    else if (storeFull_ && storeCount_ < storedBefore)
        retryAt_ = {};  // a commit freed room: the next push tries the store
    ram_.erase(ram_.begin(), ram_.begin() + static_cast<std::ptrdiff_t>(fromRam));
    return committed;
}

size_t HybridQueue::trimRam(size_t cap)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if ((usableLocked() && !storeFull_) || ram_.size() <= cap)
        return 0;
    if (usableLocked() && storeRamLocked()) {
        // The card has room again: RAM went there instead.
        inStore_ = true;
        return 0;
    }
    const size_t excess = ram_.size() - cap;
    ram_.erase(ram_.begin(), ram_.begin() + static_cast<std::ptrdiff_t>(excess));
    return excess;
}

// The store failed under the queue (a card pulled or gone read-only): the
// queue forgets the stored records and lives on in RAM. Whatever the store
// still holds stays there for a later run with a working store.
void HybridQueue::abandonStoreLocked()
{
    storeBroken_ = true;
    storeFull_ = false;
    inStore_ = false;
    segments_.clear();
    storeCount_ = 0;
}

size_t HybridQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return storeCount_ + ram_.size();
}

bool HybridQueue::empty() const
{
    return size() == 0;
}

bool HybridQueue::forceSwitchToStore()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usableLocked())
        return false;
    inStore_ = true;
    storeRamLocked();
    return true;
}

bool HybridQueue::trySwitchToRam()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (storeCount_ == 0)
        inStore_ = false;
    return !inStore_;
}

bool HybridQueue::inStore() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inStore_;
}

bool HybridQueue::storeUsable() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return usableLocked();
}

bool HybridQueue::storeFull() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return storeFull_;
}

size_t HybridQueue::ramSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ram_.size();
}

std::string HybridQueue::storeFolder() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return usableLocked() ? folder_ : std::string();
}
