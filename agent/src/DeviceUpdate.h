// Changes to the device's folders that land whole or not at all.
//
// Every file or folder an update brings is first written beside the one it
// replaces, under a hidden name of its own in the same folder (so the same
// file system), and commit() renames them all in; what they replace is set
// aside until every rename has succeeded, and put back when one fails. Until
// commit() the device's own files are as they were: an update dropped
// without a commit (no space or no inode left, a folder where a file goes,
// a link in a source) removes everything it wrote.
//
// Sources are read without following links; a link met in a source refuses
// the whole update (a link is never made from an upload).
//
// Before its first rename, commit() writes down every rename it is about to
// make (a journal, under a hidden name beside the first destination). An
// update cut short (the agent killed or the power lost) leaves that journal
// and its hidden files behind: recoverInterrupted() puts back what the
// journal names and removes the rest when the agent starts, so the device
// holds its files as they were before the update, never a mix.
#pragma once

#include "Files.h"

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace agent {

class DeviceUpdate {
public:
    // Below `folders`, at any depth (links not followed): undoes what the
    // journal of an update that never ended says it renamed (within these
    // folders only), then removes every hidden file and folder such an
    // update left (staged replacements, originals set aside, journals).
    // Only to be called while no update runs.
    static void recoverInterrupted(const std::vector<std::string>& folders);

    DeviceUpdate() = default;
    // Without a successful commit(), removes everything staged.
    ~DeviceUpdate();
    DeviceUpdate(const DeviceUpdate&) = delete;
    DeviceUpdate& operator=(const DeviceUpdate&) = delete;

    // cp -rf src dst for one file; `src` may be the current() place of a
    // file staged by this update.
    bool copyFile(const std::string& src, const std::string& dst);
    // cp -rf srcFolder/* dstDir/: entries whose name begins with "." are
    // left out; existing folders are merged into, files replaced.
    bool copyContents(int srcFolder, const std::string& dstDir);
    // rm -rf dstDir/*; cp -rf srcFolder/. dstDir/ (with no srcFolder, -1,
    // dstDir is only emptied). What this update staged below dstDir before
    // is dropped too.
    bool replaceContents(int srcFolder, const std::string& dstDir);
    // The file `dst` holding `text` with exactly `mode`.
    bool writeFile(const std::string& dst, const std::string& text, mode_t mode);
    // Where the content `path` will have after commit() is now: a place
    // staged by this update, or `path` itself.
    std::string current(const std::string& path) const;
    // Renames everything in; false, with the device as it was, when a
    // rename fails.
    bool commit();

private:
    // The staged change that covers `path` (the path itself or a folder
    // above it): the place inside this update's own files that stands for
    // `path`, or an empty text when `path` is to be removed.
    std::optional<std::string> stagedPlace(const std::string& path) const;
    bool stageEntry(int srcFolder, const std::string& name, const std::string& dst);
    // Copies the entry whole into a new hidden place beside `dst`, to be
    // renamed over it.
    bool stageReplacement(int srcFolder, const std::string& name, const std::string& dst);
    // Puts back what commit() has renamed so far.
    void undo();

    // Destination -> its hidden replacement; an empty replacement removes
    // the destination.
    std::map<std::string, std::string> changes_;
    struct Applied {
        std::string destination, replacement, setAside;
        bool renamedIn = false;
    };
    std::vector<Applied> applied_;
    std::string journal_;
    bool committed_ = false;
};

}  // namespace agent
