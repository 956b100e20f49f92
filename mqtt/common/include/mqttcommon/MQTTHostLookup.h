// The addresses of a broker's host, looked up on a thread of its own. The
// system's resolver cannot be interrupted and may take its whole timeout
// (many seconds with a DNS server that does not answer); that thread is
// never joined, so whoever waits for the answer can give up at any moment.
// A numeric address is taken at once, without a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MQTTHostLookup {
public:
    explicit MQTTHostLookup(const std::string& host);
    MQTTHostLookup(const MQTTHostLookup&) = delete;
    MQTTHostLookup& operator=(const MQTTHostLookup&) = delete;

    // Waits up to `limit` for the answer; false while there is none.
    bool wait(std::chrono::milliseconds limit);
    // Once wait() returned true: the numeric addresses in the resolver's
    // order, or none and the resolver's reason.
    const std::vector<std::string>& addresses() const { return answer_->addresses; }
    const std::string& failure() const { return answer_->failure; }

private:
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        std::vector<std::string> addresses;
        std::string failure;
    };
    // Fills `answer` from the resolver (numeric only when `numericOnly`);
    // false when `numericOnly` and `host` is not a numeric address.
    static bool resolve(const std::string& host, bool numericOnly, Answer& answer);

    std::shared_ptr<Answer> answer_;
};
