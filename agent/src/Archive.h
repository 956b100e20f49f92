// Unpacking uploaded archives with tar and unzip, confined to the target
// folder. Before anything is written, archives are refused when a member name
// is absolute or has a ".." component, a member is not a plain file or folder
// (a link could point the next member outside), the sizes they list add up to
// more than kMaxUnpackedSize, the blocks (each file's size rounded up to
// whole blocks, a block per folder) or the inodes (one per member) they take
// exceed what is free in the folder they are unpacked into or in a folder
// their content goes to next, a zip's members
// expand to more than they list (found by unpacking to nowhere first), or the
// folder already holds a link. Set-user-ID and set-group-ID bits are never
// restored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

// The most an upload may unpack to, whatever the free space.
constexpr uint64_t kMaxUnpackedSize = uint64_t(1) << 30;
// The result of a refused archive.
constexpr int kArchiveRefused = 2;

struct UploadedArchive {
    std::string path;
    bool zip = false;
};

// Unpacks the archives into `dir` in order, after screening them all
// together. Returns 0, kArchiveRefused (nothing written), or the exit status
// of the tool that failed (-1 when it did not end normally).
int extractArchives(const std::vector<UploadedArchive>& archives, const std::string& dir,
    const std::vector<std::string>& destinations = {});
// One tar archive, the same way.
int extractTar(const std::string& archive, const std::string& dir, const std::vector<std::string>& destinations = {});

// True when a member name stays inside its folder (not absolute, no "..").
bool isConfinedMemberName(const std::string& name);

}  // namespace agent
