#include "common/MonitorFile.h"

#include "platform/HostPath.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatchedFolder = "/app/Web/public/File";
constexpr uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

const char* eventName(uint32_t mask)
{
    if (mask & IN_CLOSE_WRITE)
        return "modified";
    if (mask & IN_CREATE)
        return "created";
    if (mask & IN_DELETE)
        return "deleted";
    return "moved";
}

// The path with backslashes doubled and control characters written as \n,
// \r, \t or \xHH, so that every change stays on one line.
std::string escaped(const std::string& path)
{
    std::string text;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            text += code;
        } else {
            text += c;
        }
    }
    return text;
}

void report(const char* event, const fs::path& relative)
{
    std::fprintf(stderr, "[MonitorFile] %s %s\n", event, escaped(relative.string()).c_str());
}

// True when `path` is `folder` or lies below it.
bool within(const fs::path& path, const fs::path& folder)
{
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// One inotify watch per folder of the tree, by watch descriptor, with the
// folder's path relative to the root. A folder that arrives (created or
// moved in) is scanned after its watch is added: what was made in it before
// is reported from the scan, and the create events that follow for the
// same names are not reported a second time.
class FolderWatches {
public:
    FolderWatches(int inotify, fs::path root) : inotify_(inotify), root_(std::move(root)) {}

    // Watches the root and every folder below it; false when the root
    // cannot be watched.
    bool watchAll()
    {
        addTree(fs::path(), false);
        return rootWatch_ >= 0;
    }

    bool isRoot(int wd) const { return wd == rootWatch_; }
    const fs::path* find(int wd) const
    {
        const auto folder = folders_.find(wd);
        return folder == folders_.end() ? nullptr : &folder->second.relative;
    }
    void forget(int wd) { folders_.erase(wd); }

    // False when `name` in the folder was already reported by a scan:
    // this is its create event arriving after the watch was added.
    bool firstReport(int wd, const std::string& name) { return folders_[wd].scanned.erase(name) == 0; }
    // `name` left the folder: a later create of it is new.
    void left(int wd, const std::string& name) { folders_[wd].scanned.erase(name); }

    // Watches `relative` and every folder below it (again: a renamed
    // folder keeps its watches, which then get their new paths). With
    // `reportContents`, everything found is reported as created.
    void addTree(const fs::path& relative, bool reportContents)
    {
        const int wd = add(relative);
        if (wd < 0)
            return;
        std::error_code error;
        for (fs::directory_iterator it(root_ / relative, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (reportContents) {
                folders_[wd].scanned.insert(name);
                report("created", relative / name);
            }
            // The type the listing gave: a folder too deep for its whole
            // path to be looked up is still a folder (its watch then fails,
            // and says so), and a link is never followed.
            std::error_code typeError;
            if (!it->is_symlink(typeError) && it->is_directory(typeError))
                addTree(relative / name, reportContents);
        }
    }

    // Stops watching `relative` and every folder below it: they left the
    // tree.
    void removeTree(const fs::path& relative)
    {
        for (auto folder = folders_.begin(); folder != folders_.end();) {
            if (folder->first != rootWatch_ && within(folder->second.relative, relative)) {
                ::inotify_rm_watch(inotify_, folder->first);
                folder = folders_.erase(folder);
            } else {
                ++folder;
            }
        }
    }

private:
    struct Folder {
        fs::path relative;
        std::set<std::string> scanned;
    };

    int add(const fs::path& relative)
    {
        // Only the root may be reached through a link.
        const uint32_t mask = kFolderEvents | IN_ONLYDIR | (relative.empty() ? 0 : IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify_, (root_ / relative).c_str(), mask);
        if (wd < 0) {
            if (!relative.empty())
                std::fprintf(stderr, "[MonitorFile] cannot watch %s: %s\n", escaped(relative.string()).c_str(),
                             std::strerror(errno));
            return -1;
        }
        if (relative.empty())
            rootWatch_ = wd;
        folders_[wd].relative = relative;
        return wd;
    }

    const int inotify_;
    const fs::path root_;
    int rootWatch_ = -1;
    std::map<int, Folder> folders_;
};

// A folder that was moved away from a path of the tree. The kernel queues
// the arrival of a rename right after its departure: the next event tells
// whether the folder moved within the tree or left it.
class PendingMove {
public:
    void left(uint32_t cookie, const fs::path& relative)
    {
        cookie_ = cookie;
        relative_ = relative;
        pending_ = true;
    }
    bool pending() const { return pending_; }

    // Called with every next event: true when it is the arrival of the
    // pending folder. Otherwise the folder has left the tree and its
    // watches are dropped.
    bool settle(FolderWatches& watches, const struct inotify_event* next)
    {
        if (!pending_)
            return false;
        pending_ = false;
        if (next != nullptr && (next->mask & IN_MOVED_TO) && next->cookie == cookie_)
            return true;
        watches.removeTree(relative_);
        return false;
    }

private:
    bool pending_ = false;
    uint32_t cookie_ = 0;
    fs::path relative_;
};

}  // namespace

MonitorFile::MonitorFile()
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

MonitorFile::~MonitorFile()
{
    if (inotify_ >= 0)
        ::close(inotify_);
    if (wake_ >= 0)
        ::close(wake_);
}

void MonitorFile::Stop()
{
    const uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
        // The counter is saturated: a stop is pending anyway.
    }
}

void MonitorFile::MonitorModifyFile()
{
    if (inotify_ < 0 || wake_ < 0)
        return;
    FolderWatches watches(inotify_, platform::hostPath(kWatchedFolder));
    if (!watches.watchAll())
        return;
    PendingMove move;

    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;  // interrupted by a signal
        if (fds[1].revents != 0)
            return;
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            const bool renamedHere = move.settle(watches, event);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: at least every folder is watched again.
                watches.addTree(fs::path(), false);
                continue;
            }
            const fs::path* folder = watches.find(event->wd);
            if (folder == nullptr)
                continue;
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                if (watches.isRoot(event->wd))
                    return;  // the watched folder itself is gone
                // A sub-folder's own move is followed through its parent's
                // events; its watch ends with IN_IGNORED.
                if (event->mask & IN_IGNORED)
                    watches.forget(event->wd);
                continue;
            }
            const std::string name = event->name;
            const fs::path relative = *folder / name;
            const bool isFolder = event->mask & IN_ISDIR;
            if (event->mask & IN_CREATE) {
                if (!watches.firstReport(event->wd, name))
                    continue;
                report("created", relative);
                if (isFolder)
                    watches.addTree(relative, true);
                continue;
            }
            if (event->mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
                watches.left(event->wd, name);
            report(eventName(event->mask), relative);
            if (isFolder && (event->mask & IN_MOVED_FROM))
                move.left(event->cookie, relative);
            if (isFolder && (event->mask & IN_MOVED_TO))
                watches.addTree(relative, !renamedHere);
        }
        // A departure last in the batch: its arrival, if any, is queued
        // already.
        pollfd waiting{inotify_, POLLIN, 0};
        if (move.pending() && ::poll(&waiting, 1, 0) <= 0)
            move.settle(watches, nullptr);
    }
}
