#include "common/MonitorFile.h"

#include "platform/HostPath.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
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
    const fs::path root = platform::hostPath(kWatchedFolder);
    std::map<int, fs::path> folders;  // watch descriptor -> path relative to root
    auto watch = [&](const fs::path& relative) {
        const int wd = ::inotify_add_watch(inotify_, (root / relative).c_str(), kFolderEvents);
        if (wd >= 0)
            folders[wd] = relative;
        return wd >= 0;
    };
    if (!watch(fs::path()))
        return;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error))
            watch(fs::relative(it->path(), root, error));
    }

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
            auto folder = folders.find(event->wd);
            if (folder == folders.end())
                continue;
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                if (folder->second.empty())
                    return;  // the watched folder itself is gone
                folders.erase(folder);
                continue;
            }
            const fs::path relative = folder->second / event->name;
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)))
                watch(relative);
            std::fprintf(stderr, "[MonitorFile] %s %s\n", eventName(event->mask), relative.c_str());
        }
    }
}
