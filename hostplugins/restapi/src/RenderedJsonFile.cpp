#include "RenderedJsonFile.h"

#include "WebJson.h"

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// How far a file's timestamps may lag behind the write that set them: a
// file system may keep them in steps of up to two seconds, and the kernel
// takes them from a clock that lags the system's. A content written within
// this time before a read may be followed by another of the same size and
// timestamps.
constexpr std::chrono::seconds kTimestampSlack{3};

system_clock::time_point timeOf(const timespec& time)
{
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(time.tv_sec) +
                                                           std::chrono::nanoseconds(time.tv_nsec)));
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::shared_ptr<const std::string> RenderedJsonFile::text()
{
    const steady_clock::time_point arrived = steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<Stamp> now = stampOf(path_);
    if (!servesRequestFrom(arrived, now))
        render(now);
    if (kept_->failure)
        std::rethrow_exception(kept_->failure);
    return kept_->text;
}

std::optional<RenderedJsonFile::Stamp> RenderedJsonFile::stampOf(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool RenderedJsonFile::same(const Stamp& a, const Stamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && sameTime(a.modified, b.modified) &&
           sameTime(a.changed, b.changed);
}

bool RenderedJsonFile::servesRequestFrom(steady_clock::time_point arrived, const std::optional<Stamp>& now) const
{
    if (!kept_ || !kept_->stamp || !now || !same(*kept_->stamp, *now))
        return false;
    return !kept_->recent || kept_->readAt >= arrived;
}

void RenderedJsonFile::render(const std::optional<Stamp>& before)
{
    // The text kept so far goes before the file is parsed again.
    kept_.reset();
    Rendering rendering;
    rendering.readAt = steady_clock::now();
    const system_clock::time_point readStart = system_clock::now();
    try {
        rendering.text = std::make_shared<const std::string>(WebJson().ReadFile(path_).serialize());
    } catch (const web::json::json_exception&) {
        rendering.failure = std::current_exception();
    }
    const std::optional<Stamp> after = stampOf(path_);
    if (before && after && same(*before, *after)) {
        rendering.stamp = after;
        rendering.recent = timeOf(after->changed) >= readStart - kTimestampSlack;
    }
    kept_ = std::move(rendering);
}
