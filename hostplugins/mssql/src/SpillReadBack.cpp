#include "mssql/SpillReadBack.h"

#include "mssql/ContinueTransmission.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace mssql {

namespace {

bool fileSize(const std::string& path, unsigned long long& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    size = static_cast<unsigned long long>(st.st_size);
    return true;
}

}  // namespace

SpillReadBack::SpillReadBack(std::string directory, std::string key)
    : directory_(std::move(directory)), key_(std::move(key)), mark_(directory_ + "/" + key_ + ".mark") {}

std::string SpillReadBack::path(unsigned long long file) const {
    return ContinueTransmission::SpillPath(directory_, key_, file);
}

unsigned long long SpillReadBack::resumeOffset(unsigned long long file) {
    const SpillPosition mark = mark_.load();
    unsigned long long size = 0;
    std::uint64_t fingerprint = 0;
    const bool applies = mark.file == file && fileSize(path(file), size) && mark.offset <= size &&
                         DeliveryMark::Fingerprint(path(file), mark.offset, fingerprint) &&
                         fingerprint == mark.fingerprint;
    return applies ? mark.offset : 0;
}

bool SpillReadBack::next() {
    for (;;) {
        unsigned long long size = 0;
        const bool current = file_ != 0 && fileSize(path(file_), size);
        if (current && size > offset_) return true;
        // On to the next newer file; when there is none and the current one
        // is gone (handled and removed), the files may have begun anew from
        // number 1: the oldest.
        const auto numbers = ContinueTransmission::SpillNumbers(directory_, key_);
        auto newer = std::upper_bound(numbers.begin(), numbers.end(), file_);
        if (newer == numbers.end()) {
            if (current || numbers.empty() || numbers.front() == file_) return false;
            newer = numbers.begin();
        }
        file_ = *newer;
        offset_ = resumeOffset(file_);
        // Before the offset the file is handled: noted as soon as all before it is.
        inFlight_.push_back({appended_, file_, offset_});
    }
}

bool SpillReadBack::readInto(RowGroupQueue& sending, std::mutex& sendingMutex) {
    if (!next()) return false;
    std::ifstream file(path(file_), std::ios::binary);
    if (!file.seekg(static_cast<std::streamoff>(offset_))) return false;
    RowGroupQueue groups;
    std::vector<unsigned long long> ends;
    unsigned long long at = offset_;
    std::string line;
    for (std::size_t kept = 0; kept < ContinueTransmission::kLinesPerRead && std::getline(file, line);) {
        // A last line without its newline is still being written, or was
        // torn by a power cut (and is cut off before the next append): it
        // is left unread.
        if (file.eof()) break;
        at += line.size() + 1;
        if (line.empty()) continue;
        ++kept;
        RowList group = ContinueTransmission::DecodeLine(line);
        if (group.empty()) continue;  // a damaged line is dropped
        groups.push_back(std::move(group));
        ends.push_back(at);
    }
    if (at == offset_) return false;
    {
        std::lock_guard<std::mutex> lock(sendingMutex);
        for (auto& group : groups) sending.push_back(std::move(group));
    }
    for (unsigned long long end : ends) inFlight_.push_back({++appended_, file_, end});
    inFlight_.push_back({appended_, file_, at});  // the dropped lines at the end of the block
    offset_ = at;
    return true;
}

bool SpillReadBack::removeIfHandled() {
    unsigned long long size = 0;
    // The mark goes first: one left naming a removed file would apply to a
    // new file of that number beginning with the same bytes.
    if (handled_.file == 0 || !fileSize(path(handled_.file), size) || size != handled_.offset || !mark_.clear() ||
        ::unlink(path(handled_.file).c_str()) != 0)
        return false;
    if (file_ == handled_.file) {
        file_ = 0;
        offset_ = 0;
    }
    handled_ = {};
    unsaved_ = false;
    return true;
}

void SpillReadBack::commit(std::size_t sendingSize) {
    const unsigned long long gone = appended_ > sendingSize ? appended_ - sendingSize : 0;
    while (!inFlight_.empty() && inFlight_.front().index <= gone) {
        const Checkpoint handled = inFlight_.front();
        inFlight_.pop_front();
        if (handled.file != handled_.file) removeIfHandled();  // the reading went on past its end
        handled_ = {handled.file, handled.offset, 0};
        unsaved_ = true;
    }
    if (!unsaved_ || removeIfHandled()) return;
    unsaved_ = !(DeliveryMark::Fingerprint(path(handled_.file), handled_.offset, handled_.fingerprint) &&
                 mark_.save(handled_));
}

}  // namespace mssql
