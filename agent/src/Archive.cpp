#include "Archive.h"

#include "Programs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

namespace fs = std::filesystem;

namespace agent {

namespace {

// Listings longer than this are refused rather than read whole.
constexpr uint64_t kMaxListing = 16 * 1024 * 1024;

bool allNamesConfined(const std::string& listing)
{
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (!isConfinedMemberName(line))
            return false;
    }
    return true;
}

// What unpacking an archive takes: its members (each an inode) and the
// sizes of its files.
struct Footprint {
    uint64_t members = 0;
    std::vector<uint64_t> fileSizes;

    uint64_t bytes() const
    {
        uint64_t total = 0;
        for (uint64_t size : fileSizes)
            total += size;
        return total;
    }
    void add(const Footprint& other)
    {
        members += other.members;
        fileSizes.insert(fileSizes.end(), other.fileSizes.begin(), other.fileSizes.end());
    }
};

// The members of a long listing (tar -tv --numeric-owner, unzip -Z without
// header and totals): member lines only, each beginning with its type letter
// and giving the size as field `sizeField`; empty when a member is neither a
// plain file ('-') nor a folder ('d') or a size does not read. A zip member
// whose attributes are listed in another system's form (unzip still makes
// links of some of them) is refused with the rest.
std::optional<Footprint> listedFootprint(const std::string& longListing, bool zipListing)
{
    const int sizeField = zipListing ? 3 : 2;
    Footprint footprint;
    std::istringstream lines(longListing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line[0] != '-' && line[0] != 'd')
            return std::nullopt;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i <= sizeField; ++i)
            fields >> field;
        char* end = nullptr;
        const unsigned long long size = std::strtoull(field.c_str(), &end, 10);
        if (field.empty() || *end != '\0')
            return std::nullopt;
        ++footprint.members;
        if (line[0] == '-')
            footprint.fileSizes.push_back(std::min<uint64_t>(size, kMaxUnpackedSize + 1));
    }
    return footprint;
}

// The footprint of a safe archive; empty when it cannot be listed or a
// member is unsafe.
std::optional<Footprint> screen(const UploadedArchive& archive)
{
    const std::vector<std::string> names = archive.zip ? std::vector<std::string>{"unzip", "-Z1", archive.path}
                                                       : std::vector<std::string>{"tar", "-t", "-f", archive.path};
    const std::vector<std::string> details = archive.zip
        ? std::vector<std::string>{"unzip", "-Z", "-s", "--h", "--t", archive.path}
        : std::vector<std::string>{"tar", "-tv", "--numeric-owner", "-f", archive.path};
    std::string nameListing, longListing;
    RunOptions options;
    options.outputLimit = kMaxListing;
    options.capturedOutput = &nameListing;
    if (runProgram(names, options) != 0 || !allNamesConfined(nameListing))
        return std::nullopt;
    options.capturedOutput = &longListing;
    if (runProgram(details, options) != 0)
        return std::nullopt;
    return listedFootprint(longListing, archive.zip);
}

// unzip writes whatever a member's data expands to, whatever size the zip
// lists for it: unpack to nowhere first and count.
bool expandsAsListed(const UploadedArchive& archive, uint64_t listed)
{
    RunOptions options;
    options.outputLimit = listed;
    return !archive.zip || runProgram({"unzip", "-p", "-qq", archive.path}, options) == 0;
}

// The blocks a file system gives the footprint: each file's size rounded
// up to whole blocks, and a block for each folder.
uint64_t blocksFor(const Footprint& footprint, uint64_t blockSize)
{
    uint64_t blocks = footprint.members - footprint.fileSizes.size();
    for (uint64_t size : footprint.fileSizes)
        blocks += (size + blockSize - 1) / blockSize;
    return blocks;
}

bool fitsEverywhere(const Footprint& footprint, const std::vector<std::string>& folders)
{
    const uint64_t bytes = footprint.bytes();
    if (bytes > kMaxUnpackedSize) {
        std::fprintf(stderr, "Archive refused: it unpacks to more than %llu bytes\n",
            static_cast<unsigned long long>(kMaxUnpackedSize));
        return false;
    }
    for (const std::string& folder : folders) {
        struct statvfs space {};
        // A file system that counts no inodes (f_files 0) sets no limit on them.
        const bool fits = ::statvfs(folder.c_str(), &space) == 0 && space.f_frsize > 0 &&
            blocksFor(footprint, space.f_frsize) <= space.f_bavail &&
            (space.f_files == 0 || footprint.members <= space.f_favail);
        if (!fits) {
            std::fprintf(stderr, "Archive refused: its %llu bytes in %llu files and folders do not fit in %s\n",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(footprint.members),
                folder.c_str());
            return false;
        }
    }
    return true;
}

// tar and unzip would write through a link already in the folder.
bool holdsNoLink(const std::string& dir)
{
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dir, ec)))
        return false;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec))
            return false;
    }
    return !ec;
}

int unpack(const UploadedArchive& archive, const std::string& dir)
{
    if (archive.zip)
        return runProgram({"unzip", "-o", "-qq", archive.path, "-d", dir}, RunOptions{{}, true, nullptr});
    return runProgram({"tar", "-x", "--no-same-owner", "--no-same-permissions", "-f", archive.path, "-C", dir});
}

}  // namespace

bool isConfinedMemberName(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..")
            return false;
    }
    return true;
}

int extractArchives(const std::vector<UploadedArchive>& archives, const std::string& dir,
    const std::vector<std::string>& destinations)
{
    auto refuse = [](const UploadedArchive& archive) {
        std::fprintf(stderr, "Archive refused: %s is unreadable or holds an unsafe member\n", archive.path.c_str());
        return kArchiveRefused;
    };
    Footprint total;
    std::vector<uint64_t> sizes;
    for (const UploadedArchive& archive : archives) {
        const std::optional<Footprint> footprint = screen(archive);
        if (!footprint)
            return refuse(archive);
        sizes.push_back(footprint->bytes());
        total.add(*footprint);
    }
    std::vector<std::string> folders = destinations;
    folders.insert(folders.begin(), dir);
    if (!fitsEverywhere(total, folders))
        return kArchiveRefused;
    // Only archives whose listed sizes fit are unpacked to nowhere, so an
    // honestly listed bomb is refused without being expanded.
    for (size_t i = 0; i < archives.size(); ++i) {
        if (!expandsAsListed(archives[i], sizes[i]))
            return refuse(archives[i]);
    }
    if (!holdsNoLink(dir)) {
        std::fprintf(stderr, "Archive refused: %s holds a link\n", dir.c_str());
        return kArchiveRefused;
    }
    for (const UploadedArchive& archive : archives) {
        if (const int status = unpack(archive, dir); status != 0)
            return status;
    }
    return 0;
}

int extractTar(const std::string& archive, const std::string& dir, const std::vector<std::string>& destinations)
{
    return extractArchives({{archive, false}}, dir, destinations);
}

}  // namespace agent
