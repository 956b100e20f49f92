#include "RequestBody.h"

#include "Replies.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

using web::http::status_codes;

namespace {

using BodyBuffer = concurrency::streams::details::basic_streambuf<uint8_t>;

// One pass over a request body: asks the library's buffer for the next
// chunk, keeps it while the body stays within its bound and asks again,
// until the body ends or breaks off. Only a weak reference to the buffer is
// held: a request the library has let go of ends the pass.
class BodyPump : public std::enable_shared_from_this<BodyPump> {
public:
    enum class State { Reading, Complete, TooLarge, Broken };

    BodyPump(std::weak_ptr<BodyBuffer> buffer, size_t keep) : buffer_(std::move(buffer)), keep_(keep) {}

    void start() { next(); }

    // Waits until the body is complete, broken off or over the bound, or
    // the deadline passes (then: Reading). Kept text is handed over with a
    // Complete state; in every other case nothing more is kept.
    State wait(std::chrono::steady_clock::time_point deadline, std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return state_ != State::Reading; });
        if (state_ == State::Complete)
            text.swap(kept_);
        keep_ = 0;
        std::string().swap(kept_);
        return state_;
    }

private:
    // Takes what the buffer holds at once, then waits for the next chunk:
    // the library fills the buffer as fast as the client sends, so a pass
    // that waited for every chunk on its own would fall behind.
    void next()
    {
        const std::shared_ptr<BodyBuffer> buffer = buffer_.lock();
        if (!buffer) {
            settle(State::Broken);
            return;
        }
        try {
            while (buffer->in_avail() >= chunk_.size()) {
                if (!take(buffer->getn(chunk_.data(), chunk_.size()).get()))
                    return;
            }
            auto self = shared_from_this();
            buffer->getn(chunk_.data(), chunk_.size()).then([self](pplx::task<size_t> read) {
                try {
                    if (self->take(read.get()))
                        self->next();
                } catch (const std::exception&) {
                    self->settle(State::Broken);
                }
            });
        } catch (const std::exception&) {
            settle(State::Broken);
        }
    }

    // Keeps or drops a chunk just read; false at the end of the body.
    bool take(size_t size)
    {
        if (size == 0) {
            settle(State::Complete);
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += size;
        if (received_ <= keep_) {
            kept_.append(reinterpret_cast<const char*>(chunk_.data()), size);
        } else if (state_ == State::Reading) {
            std::string().swap(kept_);
            state_ = State::TooLarge;
            changed_.notify_all();
        }
        return true;
    }

    void settle(State end)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Reading)
            state_ = end;
        changed_.notify_all();
    }

    const std::weak_ptr<BodyBuffer> buffer_;
    std::vector<uint8_t> chunk_ = std::vector<uint8_t>(64 * 1024);
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Reading;
    size_t keep_;
    size_t received_ = 0;
    std::string kept_;
};

std::shared_ptr<BodyPump> startPump(web::http::http_request& request, size_t keep)
{
    std::weak_ptr<BodyBuffer> buffer;
    try {
        buffer = request.body().streambuf().get_base();
    } catch (const std::exception&) {
        // No body stream: the pump finds nothing to read.
    }
    auto pump = std::make_shared<BodyPump>(std::move(buffer), keep);
    pump->start();
    return pump;
}

}  // namespace

std::optional<std::string> RequestBody::read(web::http::http_request& request)
{
    static const std::string tooLarge = "request body over " + std::to_string(kMaxSize) + " bytes";
    if (request.headers().content_length() > kMaxSize) {
        discard(request);
        replyText(request, status_codes::RequestEntityTooLarge, tooLarge);
        return std::nullopt;
    }
    std::string text;
    switch (startPump(request, kMaxSize)->wait(std::chrono::steady_clock::now() + kTimeLimit, text)) {
    case BodyPump::State::Complete:
        return text;
    case BodyPump::State::TooLarge:
        replyText(request, status_codes::RequestEntityTooLarge, tooLarge);
        break;
    case BodyPump::State::Reading:
        replyText(request, status_codes::RequestTimeout,
                  "request body not complete within " + std::to_string(kTimeLimit.count()) + " s");
        break;
    case BodyPump::State::Broken:
        replyText(request, status_codes::BadRequest, "request body broken off");
        break;
    }
    return std::nullopt;
}

void RequestBody::discard(web::http::http_request& request)
{
    // Once its reading side is closed, the body's buffer drops what still
    // arrives.
    if (const auto body = request.body())
        body.streambuf().close(std::ios_base::in);
}
