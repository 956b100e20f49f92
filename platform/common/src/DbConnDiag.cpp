/*
 * Reports from all connections meet in one map guarded by one mutex. Report overwrites the entry
 * for its connection and category, and last copies that entry out, so callers hold no reference
 * into the map.
 */
#include "common/DbConnDiag.h"

#include <cstdio>

DbConnDiag::Meta& DbConnDiag::Meta::set(const std::string& key, const std::string& value)
{
    entries_[key] = value;
    return *this;
}

DbConnDiag::Meta& DbConnDiag::Meta::set(const std::string& key, const char* value)
{
    // A null pointer is stored as empty text, since std::string must not be built from null.
    return set(key, std::string(value != nullptr ? value : ""));
}

DbConnDiag::Meta& DbConnDiag::Meta::set(const std::string& key, int value)
{
    return set(key, std::to_string(value));
}

const std::map<std::string, std::string>& DbConnDiag::Meta::entries() const
{
    return entries_;
}

DbConnDiag::DbConnDiag(std::string kind, std::vector<ConnectionId> ids, bool sdAvailable, std::string sdMessage,
                       bool logChanges)
    : kind_(std::move(kind)),
      ids_(std::move(ids)),
      sdAvailable_(sdAvailable),
      sdMessage_(std::move(sdMessage)),
      logChanges_(logChanges)
{
}

void DbConnDiag::Report(int connectionNumber, int category, int status, const std::string& message,
                        const Meta& meta)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = last_[{connectionNumber, category}];
    // Must run before the status is overwritten. A new entry already has status 0, so count == 0
    // is what lets a first failure log; statuses 0, 0, 1 log the first and third.
    const bool changed = entry.count == 0 || entry.status != status;
    entry.status = status;
    entry.message = message;
    entry.meta = meta.entries();
    ++entry.count;
    if (logChanges_ && changed) {
        std::string details;
        for (const auto& [key, value] : entry.meta)
            details += " " + key + "=" + value;
        // Written under the lock, so lines keep the order of the changes.
        std::fprintf(stderr, "[DbConnDiag][%s] connection %d category %d %s: %s%s\n", kind_.c_str(),
                     connectionNumber, category, status == kOk ? "ok" : "failed", message.c_str(),
                     details.c_str());
    }
}

bool DbConnDiag::last(int connectionNumber, int category, Entry& entry) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = last_.find({connectionNumber, category});
    // The caller's entry stays untouched here.
    if (found == last_.end())
        return false;
    entry = found->second;
    return true;
}
