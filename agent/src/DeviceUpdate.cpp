/*
 * Collects changes as hidden files and folders beside their destinations, then renames them in as
 * one set. The staging calls fill changes_, a map ordered by destination, and stagedPlace() looks
 * there first, so a later call writes into what an earlier one staged. commit() turns the map into
 * steps, writes them to a journal and carries them out, noting each in applied_. undo() works from
 * applied_ within a running commit; rollBack() works from the journal at start-up, when the memory
 * of the process is gone.
 */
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

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The result is never empty, so it can be
// opened or extended with "/name" as it is.
std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The result is false in every case, so that a caller can report and fail in one expression, as in
// `done || refuse(...)`.
bool refuse(const char* why, const std::string& path)
{
    std::fprintf(stderr, "Update refused: %s: %s\n", why, path.c_str());
    return false;
}

// Moves or links `path` to `aside`, a free hidden name beside it. A file
// about to be replaced by a file is linked, so that `path` never goes
// missing: the rename of the replacement swaps the two.
bool setAside(const std::string& path, const std::string& aside, bool link)
{
    if (link && ::link(path.c_str(), aside.c_str()) == 0)
        return true;
    // A taken name ends the attempt, since the move below would not replace it either. Other
    // errors of link() go on to the move.
    if (link && errno == EEXIST)
        return false;
    // A folder, or a file system without hard links: moved.
    return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
}

// Looks at the name itself: a link whose target is gone is still present.
bool present(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

const char* const kPartTail = ".part";
const char* const kJournalTail = ".journal";

// The names an update gives its own files: ".agent-<process>-<number>" and
// `tail` (kPartTail for staged and set-aside files, kJournalTail).
bool isUpdateFileName(const std::string& name, const std::string& tail)
{
    static const std::string kHead = ".agent-";
    // The size test comes first: it leaves at least one character for the middle and keeps the
    // subtraction below from wrapping.
    if (name.size() <= kHead.size() + tail.size() || name.compare(0, kHead.size(), kHead) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // For ".agent-812-3.part" the middle is "812-3". A second dash is refused, because the text
    // after the first one is then not all digits.
    const std::string middle = name.substr(kHead.size(), name.size() - kHead.size() - tail.size());
    const size_t dash = middle.find('-');
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    return dash != std::string::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

// The paths below `folder` whose name is an update's with `tail`, not
// looked into.
std::vector<std::string> updateFilesBelow(const std::string& folder, const std::string& tail)
{
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    // An error ends the walk with what was found until then; a folder that cannot be opened gives
    // an empty list.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isUpdateFileName(it->path().filename().string(), tail))
            continue;
        found.push_back(it->path().string());
        // Removing a matching folder takes its content along, so names inside it need no entry of
        // their own.
        it.disable_recursion_pending();
    }
    return found;
}

// Whether a journal's step names only what an update of `folders` makes: a
// destination below one of them (no "." or ".." component), its
// replacement (none for a removal) and its set-aside place under an
// update's hidden names beside it. A journal that names anything else was
// not written by an update, and nothing it names is touched.
bool isUpdateStep(const std::vector<std::string>& folders, const std::string& destination,
    const std::string& replacement, const std::string& aside)
{
    const auto inFolders = [&](const std::string& path) {
        for (const std::string& folder : folders) {
            // The slash belongs to the comparison: "/data/web" must not cover "/data/web2/x".
            if (path.compare(0, folder.size() + 1, folder + "/") != 0)
                continue;
            std::string rest = path.substr(folder.size());
            // `rest` begins with the slash, so "/a/b" is checked as "a" and then "b". An empty
            // component, from a double or a trailing slash, is refused like "..".
            for (size_t slash = 0; slash != std::string::npos; slash = rest.find('/', slash + 1)) {
                const std::string part = rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1);
                if (part.empty() || part == "." || part == "..")
                    return false;
            }
            return true;
        }
        return false;
    };
    const auto hiddenBeside = [&](const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash != std::string::npos && path.substr(0, slash) == parentOf(destination) &&
            isUpdateFileName(path.substr(slash + 1), kPartTail);
    };
    return inFolders(destination) && (replacement.empty() || hiddenBeside(replacement)) && hiddenBeside(aside);
}

// Puts back, last first, what the journal's renames did: a destination
// whose original was set aside gets it again (what was renamed in over it
// goes back to its staged place), one that was new is taken out again.
void rollBack(const std::string& journal, const std::vector<std::string>& folders)
{
    std::string text;
    if (!readText(journal, text))
        return;
    std::vector<std::string> fields;
    // Each field ends with a NUL, so an empty replacement still counts as a field, and text after
    // the last NUL is dropped.
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(text.substr(start, end - start));
    // All steps are checked before the first one is undone, so a journal with one foreign step
    // changes nothing.
    for (size_t i = 0; i + 2 < fields.size(); i += 3) {
        if (!isUpdateStep(folders, fields[i], fields[i + 1], fields[i + 2])) {
            std::fprintf(stderr, "Ignored: %s is not the journal of an update\n", journal.c_str());
            return;
        }
    }
    // Counts down without going below zero: six fields are two steps, taken as 1 and then 0.
    for (size_t i = fields.size() / 3; i-- > 0;) {
        const std::string& destination = fields[3 * i];
        const std::string& replacement = fields[3 * i + 1];
        const std::string& aside = fields[3 * i + 2];
        // The journal tells what was planned, not how far the commit came. A staged file that is
        // gone while its destination exists shows that this rename was done.
        const bool renamedIn = !replacement.empty() && !present(replacement) && present(destination);
        if (present(aside)) {
            // The new content leaves first, since a folder cannot be renamed onto one that is not
            // empty. Back under its staged name, it is removed later by recoverInterrupted().
            if (renamedIn)
                ::rename(destination.c_str(), replacement.c_str());
            // A linked original and a destination never replaced are one
            // file: the rename leaves both names, and the extra one goes.
            if (::rename(aside.c_str(), destination.c_str()) == 0)
                ::unlink(aside.c_str());
        } else if (renamedIn) {
            ::rename(destination.c_str(), replacement.c_str());
        }
    }
}

// A link to a folder is not a folder here, unlike in isDirectory(), which follows links.
bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Works in two passes over all folders. Originals set aside carry the same ".part" names as staged
// files, so every journal must be undone before the second pass removes what has such a name.
void DeviceUpdate::recoverInterrupted(const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        for (const std::string& journal : updateFilesBelow(folder, kJournalTail)) {
            std::fprintf(stderr, "Undoing the update that was cut short: %s\n", journal.c_str());
            // All the folders are passed on: the journal lies beside its first destination, but
            // its steps may lie below any of them.
            rollBack(journal, folders);
            ::unlink(journal.c_str());
        }
    }
    for (const std::string& folder : folders) {
        const std::vector<std::string> leftovers = updateFilesBelow(folder, kPartTail);
        for (const std::string& leftover : leftovers)
            removeTree(leftover);
        if (!leftovers.empty())
            std::fprintf(stderr, "Removed %zu files and folders an interrupted update left below %s\n",
                leftovers.size(), folder.c_str());
    }
}

// Also cleans up after a failed commit(): undo() renames the replacements back to their staged
// names, where changes_ still finds them.
DeviceUpdate::~DeviceUpdate()
{
    if (committed_)
        return;
    for (const auto& [destination, replacement] : changes_) {
        // An empty replacement marks a removal and has nothing on disk.
        if (!replacement.empty())
            removeTree(replacement);
    }
}

// The nearest change wins, searching from the path upwards. With "/w/app" staged as
// "/w/.agent-812-3.part", the path "/w/app/js/a.js" gives "/w/.agent-812-3.part/js/a.js". No value
// means that no change touches the path, which differs from the empty text of a removal.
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

// A path marked for removal gives itself, as its content stays there until commit().
std::string DeviceUpdate::current(const std::string& path) const
{
    const std::optional<std::string> place = stagedPlace(path);
    return place && !place->empty() ? *place : path;
}

bool DeviceUpdate::stageReplacement(int srcFolder, const std::string& name, const std::string& dst)
{
    const FileHandle in = openEntryAt(srcFolder, name);
    struct stat source {};
    // The open does not follow links and fails with ELOOP on one, which selects the message.
    if (!in.valid() || ::fstat(in.get(), &source) != 0)
        return errno == ELOOP ? refuse("a link in the source", dst) : refuse("its source cannot be read", dst);
    std::string replacement;
    bool made = false;
    // The empty file or folder claims the name; copyEntryAt() then fills what it finds there.
    if (S_ISDIR(source.st_mode))
        made = createTemporaryFolder(parentOf(dst), replacement);
    else
        made = createTemporaryFile(parentOf(dst), replacement).valid();
    if (!made)
        return refuse("no room for it beside its place", dst);
    // The folder exists already and copyFolderFrom() sets a mode only on folders it makes, so
    // without the chmod it would keep 0700. The owner's bits are added: 0555 becomes 0755.
    if (!copyEntryAt(srcFolder, name, replacement, LinkPolicy::refuse, true) ||
        (S_ISDIR(source.st_mode) && ::chmod(replacement.c_str(), (source.st_mode & 0777) | S_IRWXU) != 0)) {
        removeTree(replacement);
        return refuse("it could not be written whole", dst);
    }
    keepOwner(dst, replacement);
    // Recorded last, so a failure above leaves the map as it was. If `dst` was marked for removal,
    // the mark becomes a replacement here.
    changes_[dst] = replacement;
    return true;
}

// Tries the cases in order: a place already staged is written into, a destination marked for
// removal is replaced whole, a missing one or a link is replaced, two folders are merged and a
// file replaces a file. When a merge fails midway, the entries staged before stay in changes_.
bool DeviceUpdate::stageEntry(int srcFolder, const std::string& name, const std::string& dst)
{
    if (const std::optional<std::string> place = stagedPlace(dst)) {
        if (!place->empty())
            return copyEntryAt(srcFolder, name, *place, LinkPolicy::refuse, true) ||
                refuse("it could not be written whole", dst);
        // The removal comes from a folder above `dst`, so there would be no folder left to rename
        // the entry into.
        if (changes_.count(dst) == 0)
            return refuse("its folder is being removed", dst);
        return stageReplacement(srcFolder, name, dst);
    }
    const FileHandle in = openEntryAt(srcFolder, name);
    struct stat source {};
    if (!in.valid() || ::fstat(in.get(), &source) != 0)
        return errno == ELOOP ? refuse("a link in the source", dst) : refuse("its source cannot be read", dst);
    struct stat existing {};
    // A link at the destination is replaced itself; what it points to is not touched.
    if (::lstat(dst.c_str(), &existing) != 0 || S_ISLNK(existing.st_mode))
        return stageReplacement(srcFolder, name, dst);
    if (S_ISDIR(source.st_mode) != S_ISDIR(existing.st_mode))
        return refuse(S_ISDIR(existing.st_mode) ? "a folder where a file goes" : "a file where a folder goes", dst);
    if (!S_ISDIR(source.st_mode))
        return stageReplacement(srcFolder, name, dst);
    std::vector<std::string> names;
    if (!listFolder(in.get(), names))
        return refuse("its source cannot be read", dst);
    // Only entries of the source are visited, so others in the existing folder stay.
    for (const std::string& entry : names) {
        if (!stageEntry(in.get(), entry, dst + "/" + entry))
            return false;
    }
    return true;
}

bool DeviceUpdate::copyFile(const std::string& src, const std::string& dst)
{
    const FileHandle folder(::open(parentOf(src).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // For a name without a slash, npos + 1 wraps to 0 and the whole text is the name, looked up in
    // ".".
    return folder.valid() ? stageEntry(folder.get(), src.substr(src.rfind('/') + 1), dst)
                          : refuse("its source cannot be read", dst);
}

bool DeviceUpdate::copyContents(int srcFolder, const std::string& dstDir)
{
    std::vector<std::string> names;
    if (!listFolder(srcFolder, names))
        return refuse("its source cannot be read", dstDir);
    for (const std::string& name : names) {
        // Searching backwards from position 0 tests just the first character. The filter holds for
        // the top level only: hidden names inside subfolders are copied.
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
    // The map is sorted, so the paths below the folder are neighbours. The slash at the end of
    // `below` keeps "/w/app2" out when "/w/app" is emptied.
    for (auto change = changes_.lower_bound(below);
         change != changes_.end() && change->first.compare(0, below.size(), below) == 0;) {
        removeTree(change->second);
        change = changes_.erase(change);
    }
    for (const std::string& name : old) {
        // Hidden names stay, and among them are the staged files this update has in the folder.
        if (name.rfind('.', 0) == 0)
            continue;
        // The empty entry is the mark for removal. A name that the source has too is then replaced
        // whole by stageEntry() instead of merged.
        std::string& replacement = changes_[dstDir + "/" + name];
        removeTree(replacement);
        replacement.clear();
    }
    if (srcFolder < 0)
        return true;
    std::vector<std::string> names;
    if (!listFolder(srcFolder, names))
        return refuse("its source cannot be read", dstDir);
    // Hidden names are copied here, unlike in copyContents().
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
    // A folder is refused only while no change covers it: once marked for removal, it may give way
    // to a file.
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
    if (changes_.empty()) {
        committed_ = true;
        return true;
    }
    // Every set-aside name is chosen and written down before the first
    // rename, for an agent that ends midway to be undone when it starts.
    std::vector<Applied> steps;
    std::string plan;
    for (const auto& [destination, replacement] : changes_) {
        steps.push_back({destination, replacement, temporaryPathIn(parentOf(destination)), false});
        // Three fields for each step, each ended by a NUL, which no path can contain. rollBack()
        // reads the same form.
        plan += destination + '\0' + replacement + '\0' + steps.back().setAside + '\0';
    }
    std::string journal = temporaryPathIn(parentOf(changes_.begin()->first));
    // ".agent-812-9.part" becomes ".agent-812-9.journal", so that start-up can tell the journal
    // from staged files.
    journal.replace(journal.size() - std::string(kPartTail).size(), std::string::npos, kJournalTail);
    if (!writeText(journal, plan, true, 0600))
        return refuse("the list of its renames cannot be written", journal);
    journal_ = journal;
    for (Applied& step : steps) {
        struct stat old {};
        if (::lstat(step.destination.c_str(), &old) == 0) {
            // A removal has to take the name away and a folder cannot be hard-linked, so both are
            // moved instead.
            const bool fileOverFile =
                !step.replacement.empty() && !S_ISDIR(old.st_mode) && !isFolder(step.replacement);
            if (!setAside(step.destination, step.setAside, fileOverFile)) {
                undo();
                return refuse("it cannot be set aside", step.destination);
            }
        } else {
            // Nothing stood here, so undo() must have nothing to put back.
            step.setAside.clear();
        }
        // Noted between the two renames: if the second fails, undo() already knows of the original
        // set aside.
        applied_.push_back(step);
        if (!step.replacement.empty()) {
            if (::rename(step.replacement.c_str(), step.destination.c_str()) != 0) {
                undo();
                return refuse("its replacement cannot be renamed in", step.destination);
            }
            applied_.back().renamedIn = true;
        }
    }
    // The journal goes before the originals. If it were still there with an original gone,
    // rollBack() would take the new content out with nothing to put in its place.
    committed_ = true;
    ::unlink(journal_.c_str());
    for (const Applied& step : applied_) {
        if (!step.setAside.empty())
            removeTree(step.setAside);
    }
    return true;
}

void DeviceUpdate::undo()
{
    // Newest first, and within a step the replacement leaves before the original returns, as in
    // rollBack().
    for (auto step = applied_.rbegin(); step != applied_.rend(); ++step) {
        if (step->renamedIn)
            ::rename(step->destination.c_str(), step->replacement.c_str());
        // A linked file and its original are one file: the rename back then
        // leaves both names, and the extra one goes.
        if (!step->setAside.empty() && ::rename(step->setAside.c_str(), step->destination.c_str()) == 0)
            ::unlink(step->setAside.c_str());
    }
    applied_.clear();
    ::unlink(journal_.c_str());
}

}  // namespace agent
