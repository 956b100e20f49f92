/*
 * Gives stored queues their folders below a store directory and removes the folders no longer
 * wanted. A list of texts is hashed into a key, the key becomes the folder's name, and the cleanup
 * recognises such folders by the same shape. Store directories go through platform::hostPath
 * before they are used, so callers pass the unresolved path.
 */
#include "common/HybridQueue.h"

#include "platform/HostPath.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyLength = 17;  // "q" and 16 hexadecimal digits

// Must accept exactly what makeKey prints, lowercase digits included: cleanupOrphans leaves a name
// of another shape, such as README, alone.
bool looksLikeKey(const std::string& name)
{
    return name.size() == kKeyLength && name[0] == 'q' &&
           std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string QueuePathResolver::makeKey(const std::vector<std::string>& parts)
{
    // 64-bit FNV-1a over each text's length and bytes, so that the split
    // between texts counts ("ab","c" and "a","bc" differ).
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const std::string& part : parts) {
        // The length goes in as eight bytes, lowest first, so the key does not depend on the
        // machine's byte order: "ab" mixes 2, seven zeros, then 'a' and 'b'.
        uint64_t length = part.size();
        for (int i = 0; i < 8; ++i, length >>= 8)
            mix(static_cast<unsigned char>(length & 0xff));
        for (char c : part)
            mix(static_cast<unsigned char>(c));
    }
    char key[kKeyLength + 1];
    std::snprintf(key, sizeof key, "q%016" PRIx64, hash);
    return key;
}

bool QueuePathResolver::ensureDir(const std::string& storeDirectory)
{
    const std::string folder = platform::hostPath(storeDirectory);
    std::error_code error;
    fs::create_directories(folder, error);
    // The result rests on the folder's state, not on whether it was created just now. Making
    // entries in it takes both write and search permission.
    return fs::is_directory(folder, error) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// `keys` must name every queue still in use: a key-shaped entry not listed is deleted with its
// contents, and an empty list deletes them all.
bool QueuePathResolver::cleanupOrphans(const std::string& storeDirectory, const std::vector<std::string>& keys)
{
    const std::string folder = platform::hostPath(storeDirectory);
    std::error_code error;
    // Collected first and removed after the walk, so the folder does not change under the
    // iterator.
    std::vector<fs::path> orphans;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (looksLikeKey(name) && std::find(keys.begin(), keys.end(), name) == keys.end())
            orphans.push_back(entry.path());
    }
    if (error)
        return false;
    bool all = true;
    for (const fs::path& orphan : orphans) {
        fs::remove_all(orphan, error);
        // One failed removal makes the result false but does not stop the others.
        all = all && !error;
    }
    return all;
}

std::shared_ptr<HybridQueue> QueueFactory::MakeHybridQueue(const std::string& storeDirectory, const std::string& key,
                                                           bool persistent, size_t capacity, int number,
                                                           const std::string& owner)
{
    // The key names a folder inside the store directory and nothing else.
    const bool safeKey = !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos;
    if (persistent && !safeKey)
        std::fprintf(stderr, "[%s] queue %d: storage key \"%s\" is not a folder name; queueing in RAM only\n",
                     owner.c_str(), number, key.c_str());
    // Without persistence the key is neither used nor complained about, and the queue gets an
    // empty folder.
    const bool useStore = persistent && safeKey;
    const std::string folder = useStore ? platform::hostPath(storeDirectory) + "/" + key : std::string();
    return std::make_shared<HybridQueue>(folder, useStore, capacity);
}
