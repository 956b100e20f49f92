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

// The sum of the member sizes of a long listing (tar -tv --numeric-owner,
// unzip -Z without header and totals): member lines only, each beginning
// with its type letter and giving the size as field `sizeField`; empty when
// a member is neither a plain file ('-') nor a folder ('d') or a size does
// not read. A zip member whose attributes are listed in another system's
// form (unzip still makes links of some of them) is refused with the rest.
std::optional<uint64_t> listedSize(const std::string& longListing, bool zipListing)
{
    const int sizeField = zipListing ? 3 : 2;
    uint64_t total = 0;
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
        total += std::min<uint64_t>(size, kMaxUnpackedSize + 1);
    }
    return total;
}

// The total listed size of a safe archive; empty when it cannot be listed or
// a member is unsafe.
std::optional<uint64_t> screen(const UploadedArchive& archive)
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
    return listedSize(longListing, archive.zip);
}

// unzip writes whatever a member's data expands to, whatever size the zip
// lists for it: unpack to nowhere first and count.
bool expandsAsListed(const UploadedArchive& archive, uint64_t listed)
{
    RunOptions options;
    options.outputLimit = listed;
    return !archive.zip || runProgram({"unzip", "-p", "-qq", archive.path}, options) == 0;
}

bool fitsEverywhere(uint64_t size, const std::vector<std::string>& folders)
{
    if (size > kMaxUnpackedSize) {
        std::fprintf(stderr, "Archive refused: it unpacks to more than %llu bytes\n",
            static_cast<unsigned long long>(kMaxUnpackedSize));
        return false;
    }
    for (const std::string& folder : folders) {
        struct statvfs space {};
        if (::statvfs(folder.c_str(), &space) != 0 ||
            static_cast<uint64_t>(space.f_bavail) * space.f_frsize < size) {
            std::fprintf(stderr, "Archive refused: its %llu bytes do not fit in %s\n",
                static_cast<unsigned long long>(size), folder.c_str());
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
    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    for (const UploadedArchive& archive : archives) {
        const std::optional<uint64_t> size = screen(archive);
        if (!size)
            return refuse(archive);
        sizes.push_back(*size);
        total += *size;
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
