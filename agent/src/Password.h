// The management password check: the argument's SHA-256, as 64 lower-case
// hexadecimal digits, must equal the whole content of the password file.
#pragma once

#include <chrono>
#include <string>

namespace agent {

std::string passwordDigestHex(const std::string& text);
// The whole file, or empty when it cannot be opened.
std::string readPasswordFile(const std::string& path);
// Reads the password file afresh; never logs the password.
bool passwordMatches(const std::string& argument);

// Slows password guessing on one connection: after a wrong password the next
// one is checked only 1 s later, each further wrong one doubles the wait up
// to 32 s, and a right one starts afresh.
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

}  // namespace agent
