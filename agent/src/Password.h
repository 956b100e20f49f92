// The management password check: the argument's SHA-256, as 64 lower-case
// hexadecimal digits, must equal the whole content of the password file.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace agent {

std::string passwordDigestHex(const std::string& text);
// The whole file, or empty when it cannot be opened.
std::string readPasswordFile(const std::string& path);
// Reads the password file afresh; never logs the password.
bool passwordMatches(const std::string& argument);

// Slows password guessing from one client address: after a wrong password
// the next one is checked only 1 s later, each further wrong one doubles the
// wait up to 32 s, and a right one starts afresh.
class PasswordThrottle {
public:
    using Clock = std::chrono::steady_clock;

    void recordWrong(Clock::time_point now);
    void recordRight();
    // The earliest time the connection's next password may be checked.
    Clock::time_point nextCheck() const { return nextCheck_; }

private:
    Clock::duration wait_{};
    Clock::time_point nextCheck_{};
};

// The throttles of the client addresses that gave a wrong password, kept
// across their connections, so reconnecting does not start afresh. At most
// kMaxAddresses are kept; an address whose wait ended kForgetAfter ago is
// forgotten. While the table is full, the addresses outside it share one
// throttle: a guesser rotating through more addresses than the table holds
// neither pushes out the waits it earned nor escapes them.
class PasswordThrottles {
public:
    static constexpr size_t kMaxAddresses = 256;
    static constexpr PasswordThrottle::Clock::duration kForgetAfter = std::chrono::minutes(10);

    void recordWrong(const std::string& address, PasswordThrottle::Clock::time_point now);
    void recordRight(const std::string& address);
    // The earliest time the address's next request may be served.
    PasswordThrottle::Clock::time_point nextCheck(const std::string& address) const;
    size_t size() const { return throttles_.size(); }

private:
    void forgetEnded(PasswordThrottle::Clock::time_point now);

    std::map<std::string, PasswordThrottle> throttles_;
    PasswordThrottle outside_;
};

}  // namespace agent
