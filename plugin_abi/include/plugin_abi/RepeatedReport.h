// The failure report of a driver task that may fail many times a second
// (a link that cannot be opened, a connection its peer keeps refusing):
// the same text goes out at most once per interval. The repeats held back
// are counted and told in a line of their own when another text is
// reported or the failure ends. Not thread-safe: one task reports.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace driverframe {

class RepeatedReport {
public:
    using Clock = std::chrono::steady_clock;
    // Puts out one line (the text as given, ending in '\n').
    using Print = std::function<void(const std::string&)>;
    // The line telling that `count` reports were held back.
    using HeldBackLine = std::function<std::string(unsigned count)>;

    RepeatedReport(Print print, HeldBackLine heldBackLine, Clock::duration interval = std::chrono::seconds(1))
        : print_(std::move(print)), heldBackLine_(std::move(heldBackLine)), interval_(interval)
    {
    }

    void report(const std::string& text) { report(text, text); }

    // As report(text), with repeats told by `failure` alone: a text that
    // carries a detail of each occurrence (a size) is still held back.
    void report(const std::string& failure, const std::string& text)
    {
        const Clock::time_point now = Clock::now();
        if (failure == reported_ && now - reportedAt_ < interval_) {
            ++heldBack_;
            return;
        }
        if (failure != reported_)
            tellHeldBack();
        reported_ = failure;
        reportedAt_ = now;
        print_(text);
    }

    // The failure is over: tells the repeats held back, if any, and forgets
    // the text, so that it goes out at once when it comes again.
    void end()
    {
        tellHeldBack();
        reported_.clear();
    }

private:
    void tellHeldBack()
    {
        if (heldBack_ == 0)
            return;
        const unsigned count = heldBack_;
        heldBack_ = 0;
        print_(heldBackLine_(count));
    }

    Print print_;
    HeldBackLine heldBackLine_;
    Clock::duration interval_;
    std::string reported_;
    Clock::time_point reportedAt_{};
    unsigned heldBack_ = 0;
};

}  // namespace driverframe
