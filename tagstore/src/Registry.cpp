#include "tagstore/TagStore.h"
#include "tagstore/TextValue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

using Poco::Dynamic::Var;

namespace {

// The registry's name lookup: open addressing with linear probing over a
// power-of-two table kept at most three quarters full. A slot is a part of the name's
// hash and the number of its entry; the entries, in the order the names
// came, hold each name's place in one block of name bytes, its length and
// its variable. A lookup hashes the requested name once, reads one slot
// (rarely a few neighbours) and compares the name bytes only when hash and
// length agree.
class NameIndex {
public:
    AbstractVariable* find(const char* name) const
    {
        const size_t length = std::strlen(name);
        return slots_.empty() ? nullptr : probe(name, length, hashOf(name, length));
    }

    // find of each name, the hashes of a few names taken and their slots
    // asked of memory before the first of them is probed.
    void findAll(const char* const* names, size_t count, AbstractVariable** variables) const
    {
        if (slots_.empty()) {
            std::fill(variables, variables + count, nullptr);
            return;
        }
        constexpr size_t kAhead = 16;
        size_t lengths[kAhead];
        uint64_t hashes[kAhead];
        for (size_t first = 0; first < count; first += kAhead) {
            const size_t n = std::min(kAhead, count - first);
            for (size_t i = 0; i < n; ++i) {
                lengths[i] = std::strlen(names[first + i]);
                hashes[i] = hashOf(names[first + i], lengths[i]);
                __builtin_prefetch(&slots_[hashes[i] & mask()]);
            }
            for (size_t i = 0; i < n; ++i)
                variables[first + i] = probe(names[first + i], lengths[i], hashes[i]);
        }
    }

    // `name` must not be indexed already.
    void insert(const std::string& name, AbstractVariable* variable)
    {
        if (4 * (entries_.size() + 1) > 3 * slots_.size())
            grow();
        if (name.size() > UINT32_MAX - names_.size())
            throw std::length_error("variable names too long to index");
        entries_.push_back({static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), variable});
        names_.insert(names_.end(), name.begin(), name.end());
        place(hashOf(name.data(), name.size()), entries_.size() - 1);
    }

    void clear()
    {
        slots_.clear();
        entries_.clear();
        names_.clear();
    }

private:
    static constexpr uint32_t kFree = UINT32_MAX;

    struct Slot {
        uint32_t tag = 0;
        uint32_t entry = kFree;
    };
    struct Entry {
        uint32_t nameAt;
        uint32_t length;
        AbstractVariable* variable;
    };

    size_t mask() const { return slots_.size() - 1; }

    AbstractVariable* probe(const char* name, size_t length, uint64_t hash) const
    {
        const uint32_t tag = tagOf(hash);
        for (size_t i = hash & mask();; i = (i + 1) & mask()) {
            const Slot slot = slots_[i];
            if (slot.entry == kFree)
                return nullptr;
            if (slot.tag != tag)
                continue;
            const Entry& entry = entries_[slot.entry];
            if (entry.length == length && std::memcmp(names_.data() + entry.nameAt, name, length) == 0)
                return entry.variable;
        }
    }

    // The hash's high half: the low bits choose the slot.
    static uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

    void place(uint64_t hash, size_t entry)
    {
        size_t i = hash & mask();
        while (slots_[i].entry != kFree)
            i = (i + 1) & mask();
        slots_[i] = {tagOf(hash), static_cast<uint32_t>(entry)};
    }

    void grow()
    {
        slots_.assign(slots_.empty() ? 64 : 2 * slots_.size(), Slot());
        for (size_t i = 0; i < entries_.size(); ++i)
            place(hashOf(names_.data() + entries_[i].nameAt, entries_[i].length), i);
    }

    static uint64_t rotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

    // Eight bytes at a time, then a final mix so that every byte reaches
    // the low bits the table uses.
    static uint64_t hashOf(const char* text, size_t length)
    {
        constexpr uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
        uint64_t h = length * k1;
        size_t at = 0;
        for (; at + 8 <= length; at += 8) {
            uint64_t word;
            std::memcpy(&word, text + at, 8);
            h = rotate(h ^ (word * k2), 31) * k1;
        }
        if (at < length) {
            uint64_t word = 0;
            std::memcpy(&word, text + at, length - at);
            h = rotate(h ^ (word * k2), 31) * k1;
        }
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    std::vector<char> names_;
};

// Filled at start-up before any plug-in runs and only read afterwards, so
// neither it nor its index takes a lock. Never destroyed: threads nobody
// joins (the rule engine, the D-Bus service) use the variables until the
// process ends.
struct Registry {
    std::unordered_map<std::string, std::unique_ptr<AbstractVariable>> variables;
    NameIndex index;

    // After a removal: rare (tests, reloading a project), so the index is
    // simply made again.
    void reindex()
    {
        index.clear();
        for (const auto& entry : variables)
            index.insert(entry.first, entry.second.get());
    }
};

Registry& registry()
{
    static auto* table = new Registry;
    return *table;
}

}  // namespace

Var setdefault(short& type, std::string text)
{
    Var value;
    if (textToValue(static_cast<unsigned short>(type), text, value))
        return value;
    // Reached only for types 1 to 11: a string always converts.
    return int32_t(0);
}

void getVariablePoints(const std::vector<const char*>& names, std::vector<AbstractVariable*>& variables)
{
    variables.resize(names.size());
    registry().index.findAll(names.data(), names.size(), variables.data());
}

extern "C" {

AbstractVariable* getVariablePoint(const char* name)
{
    return registry().index.find(name);
}

void getVariableAllNames(std::vector<std::string>& names)
{
    for (const auto& entry : registry().variables)
        names.push_back(entry.first);
}

void getAllVariable(std::vector<AbstractVariable*>& variables)
{
    for (const auto& entry : registry().variables)
        variables.push_back(entry.second.get());
}

bool addVariable(AbstractVariable* variable, const char* name)
{
    auto [it, inserted] = registry().variables.try_emplace(name);
    if (inserted) {
        it->second.reset(variable);
        registry().index.insert(it->first, variable);
    }
    return inserted;
}

AbstractVariable* CreateVariable(unsigned short kind, unsigned short type, unsigned short access,
                                 const char* defaultText)
{
    if (kind > 1)
        return nullptr;
    short code = static_cast<short>(type);
    Var initial = setdefault(code, defaultText);
    if (kind == 0)
        return new AnyVariable(type, access, std::move(initial));
    return new VirtualVariable(type, access, std::move(initial));
}

void removeAllVariable()
{
    registry().index.clear();
    registry().variables.clear();
}

bool remoteVariableByName(const char* name)
{
    if (registry().variables.erase(name) == 0)
        return false;
    registry().reindex();
    return true;
}

bool remoteVariableByPoint(AbstractVariable* variable)
{
    auto& variables = registry().variables;
    for (auto it = variables.begin(); it != variables.end(); ++it) {
        if (it->second.get() == variable) {
            variables.erase(it);
            registry().reindex();
            return true;
        }
    }
    return false;
}

}  // extern "C"
