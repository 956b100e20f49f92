#include "DeviceUpdate.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

namespace {

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool refuse(const char* why, const std::string& path)
{
    std::fprintf(stderr, "Update refused: %s: %s\n", why, path.c_str());
    return false;
}

// Moves or links `path` to a free hidden name beside it; the name, or empty
// when that fails. A file about to be replaced by a file is linked, so that
// `path` never goes missing: the rename of the replacement swaps the two.
std::string setAside(const std::string& path, bool link)
{
    const std::string folder = parentOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = temporaryPathIn(folder);
        if (link && ::link(path.c_str(), aside.c_str()) == 0)
            return aside;
        if (link && errno != EEXIST)
            link = false;  // a file system without hard links: moved instead
        if (!link && ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// The names temporaryPathIn() gives: ".agent-<process>-<number>.part".
bool isUpdateFileName(const std::string& name)
{
    static const std::string kHead = ".agent-", kTail = ".part";
    if (name.size() <= kHead.size() + kTail.size() || name.compare(0, kHead.size(), kHead) != 0 ||
        name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0)
        return false;
    const std::string middle = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    const size_t dash = middle.find('-');
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    return dash != std::string::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void DeviceUpdate::removeLeftovers(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> leftovers;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isUpdateFileName(it->path().filename().string()))
            continue;
        leftovers.push_back(it->path().string());
        it.disable_recursion_pending();
    }
    for (const std::string& leftover : leftovers) {
        std::fprintf(stderr, "Removing what an interrupted update left: %s\n", leftover.c_str());
        removeTree(leftover);
    }
}

DeviceUpdate::~DeviceUpdate()
{
    if (committed_)
        return;
    for (const auto& [destination, replacement] : changes_) {
        if (!replacement.empty())
            removeTree(replacement);
    }
}

std::optional<std::string> DeviceUpdate::stagedPlace(const std::string& path) const
{
    for (std::string covering = path; !covering.empty() && covering != "/" && covering != ".";
         covering = parentOf(covering)) {
        const auto change = changes_.find(covering);
        if (change == changes_.end())
            continue;
        if (change->second.empty())
            return std::string();
        return change->second + path.substr(covering.size());
    }
    return std::nullopt;
}

std::string DeviceUpdate::current(const std::string& path) const
{
    const std::optional<std::string> place = stagedPlace(path);
    return place && !place->empty() ? *place : path;
}

bool DeviceUpdate::stageReplacement(int srcFolder, const std::string& name, const std::string& dst)
{
    const FileHandle in = openEntryAt(srcFolder, name);
    struct stat source {};
    if (!in.valid() || ::fstat(in.get(), &source) != 0)
        return errno == ELOOP ? refuse("a link in the source", dst) : refuse("its source cannot be read", dst);
    std::string replacement;
    bool made = false;
    if (S_ISDIR(source.st_mode))
        made = createTemporaryFolder(parentOf(dst), replacement);
    else
        made = createTemporaryFile(parentOf(dst), replacement).valid();
    if (!made)
        return refuse("no room for it beside its place", dst);
    if (!copyEntryAt(srcFolder, name, replacement, LinkPolicy::refuse, true) ||
        (S_ISDIR(source.st_mode) && ::chmod(replacement.c_str(), (source.st_mode & 0777) | S_IRWXU) != 0)) {
        removeTree(replacement);
        return refuse("it could not be written whole", dst);
    }
    keepOwner(dst, replacement);
    changes_[dst] = replacement;
    return true;
}

bool DeviceUpdate::stageEntry(int srcFolder, const std::string& name, const std::string& dst)
{
    if (const std::optional<std::string> place = stagedPlace(dst)) {
        if (!place->empty())
            return copyEntryAt(srcFolder, name, *place, LinkPolicy::refuse, true) ||
                refuse("it could not be written whole", dst);
        if (changes_.count(dst) == 0)
            return refuse("its folder is being removed", dst);
        return stageReplacement(srcFolder, name, dst);
    }
    const FileHandle in = openEntryAt(srcFolder, name);
    struct stat source {};
    if (!in.valid() || ::fstat(in.get(), &source) != 0)
        return errno == ELOOP ? refuse("a link in the source", dst) : refuse("its source cannot be read", dst);
    struct stat existing {};
    if (::lstat(dst.c_str(), &existing) != 0 || S_ISLNK(existing.st_mode))
        return stageReplacement(srcFolder, name, dst);
    if (S_ISDIR(source.st_mode) != S_ISDIR(existing.st_mode))
        return refuse(S_ISDIR(existing.st_mode) ? "a folder where a file goes" : "a file where a folder goes", dst);
    if (!S_ISDIR(source.st_mode))
        return stageReplacement(srcFolder, name, dst);
    std::vector<std::string> names;
    if (!listFolder(in.get(), names))
        return refuse("its source cannot be read", dst);
    for (const std::string& entry : names) {
        if (!stageEntry(in.get(), entry, dst + "/" + entry))
            return false;
    }
    return true;
}

bool DeviceUpdate::copyFile(const std::string& src, const std::string& dst)
{
    const FileHandle folder(::open(parentOf(src).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.valid() ? stageEntry(folder.get(), src.substr(src.rfind('/') + 1), dst)
                          : refuse("its source cannot be read", dst);
}

bool DeviceUpdate::copyContents(int srcFolder, const std::string& dstDir)
{
    std::vector<std::string> names;
    if (!listFolder(srcFolder, names))
        return refuse("its source cannot be read", dstDir);
    for (const std::string& name : names) {
        if (name.rfind('.', 0) != 0 && !stageEntry(srcFolder, name, dstDir + "/" + name))
            return false;
    }
    return true;
}

bool DeviceUpdate::replaceContents(int srcFolder, const std::string& dstDir)
{
    const FileHandle destination(::open(dstDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> old;
    if (!destination.valid() || !listFolder(destination.get(), old))
        return refuse("it cannot be read", dstDir);
    // What this update brought below the folder so far goes too.
    const std::string below = dstDir + "/";
    for (auto change = changes_.lower_bound(below);
         change != changes_.end() && change->first.compare(0, below.size(), below) == 0;) {
        removeTree(change->second);
        change = changes_.erase(change);
    }
    for (const std::string& name : old) {
        if (name.rfind('.', 0) == 0)
            continue;
        std::string& replacement = changes_[dstDir + "/" + name];
        removeTree(replacement);
        replacement.clear();
    }
    if (srcFolder < 0)
        return true;
    std::vector<std::string> names;
    if (!listFolder(srcFolder, names))
        return refuse("its source cannot be read", dstDir);
    for (const std::string& name : names) {
        if (!stageEntry(srcFolder, name, dstDir + "/" + name))
            return false;
    }
    return true;
}

bool DeviceUpdate::writeFile(const std::string& dst, const std::string& text, mode_t mode)
{
    const std::optional<std::string> place = stagedPlace(dst);
    if (place && !place->empty())
        return writeText(*place, text, true, mode) || refuse("it could not be written whole", dst);
    if (place && changes_.count(dst) == 0)
        return refuse("its folder is being removed", dst);
    if (!place && isFolder(dst))
        return refuse("a folder where a file goes", dst);
    const std::string replacement = writeTemporaryFile(parentOf(dst), text, true, mode);
    if (replacement.empty())
        return refuse("it could not be written whole", dst);
    keepOwner(dst, replacement);
    changes_[dst] = replacement;
    return true;
}

bool DeviceUpdate::commit()
{
    for (const auto& [destination, replacement] : changes_) {
        Applied step{destination, replacement, {}, false, false};
        struct stat old {};
        if (::lstat(destination.c_str(), &old) == 0) {
            const bool fileOverFile = !replacement.empty() && !S_ISDIR(old.st_mode) && !isFolder(replacement);
            // A folder is swapped with its replacement at once, so that its
            // place is never empty, even when the agent ends in between.
            if (!replacement.empty() && !fileOverFile &&
                ::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
                applied_.push_back({destination, replacement, replacement, true, true});
                continue;
            }
            step.setAside = setAside(destination, fileOverFile);
            if (step.setAside.empty()) {
                undo();
                return refuse("it cannot be set aside", destination);
            }
        }
        applied_.push_back(step);
        if (!replacement.empty()) {
            if (::rename(replacement.c_str(), destination.c_str()) != 0) {
                undo();
                return refuse("its replacement cannot be renamed in", destination);
            }
            applied_.back().renamedIn = true;
        }
    }
    committed_ = true;
    for (const Applied& step : applied_) {
        if (!step.setAside.empty())
            removeTree(step.setAside);
    }
    return true;
}

void DeviceUpdate::undo()
{
    for (auto step = applied_.rbegin(); step != applied_.rend(); ++step) {
        if (step->exchanged) {
            ::renameat2(AT_FDCWD, step->replacement.c_str(), AT_FDCWD, step->destination.c_str(), RENAME_EXCHANGE);
            continue;
        }
        if (step->renamedIn)
            ::rename(step->destination.c_str(), step->replacement.c_str());
        // A linked file and its original are one file: the rename back then
        // leaves both names, and the extra one goes.
        if (!step->setAside.empty() && ::rename(step->setAside.c_str(), step->destination.c_str()) == 0)
            ::unlink(step->setAside.c_str());
    }
    applied_.clear();
}

}  // namespace agent
