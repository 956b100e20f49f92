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
// An update cut short (the agent killed or the power lost) leaves its
// hidden files behind: removeLeftovers() clears them when the agent starts,
// before any update runs.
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
    // Removes, at any depth below `folder` (links not followed), the hidden
    // files and folders an update that never ended left: staged
    // replacements and originals set aside. Only to be called while no
    // update runs.
    static void removeLeftovers(const std::string& folder);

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
        // Swapped with its replacement in one rename, which now holds the
        // original.
        bool exchanged = false;
    };
    std::vector<Applied> applied_;
    bool committed_ = false;
};

}  // namespace agent
