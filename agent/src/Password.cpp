/*
 * Checks a password argument against the stored digest and, separately, keeps the growing waits
 * that follow wrong answers. The two halves do not call each other: whoever uses them has to
 * consult nextCheck first and report the outcome through recordWrong or recordRight. Nothing here
 * sleeps or reads a clock, because the current time comes in as an argument.
 */
#include "Password.h"

#include "Files.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

namespace agent {

std::string passwordDigestHex(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0f];
    }
    return hex;
}

std::string readPasswordFile(const std::string& path)
{
    std::string content;
    return readText(path, content) ? content : std::string();
}

bool passwordMatches(const std::string& argument)
{
    const std::string stored = readPasswordFile(devicePath("/app/Web/public/File/VELDRAUtility"));
    const std::string digest = passwordDigestHex(argument);
    // The lengths are compared first because CRYPTO_memcmp reads digest.size() bytes from both
    // sides. An unreadable file gives 0 against 64 and fails, as does a digest followed by a
    // newline (65).
    return stored.size() == digest.size() && CRYPTO_memcmp(stored.data(), digest.data(), digest.size()) == 0;
}

void PasswordThrottle::recordWrong(Clock::time_point now)
{
    constexpr Clock::duration kFirstWait = std::chrono::seconds(1);
    constexpr Clock::duration kLongestWait = std::chrono::seconds(32);
    // Wrong answers in a row give 1, 2, 4, 8, 16 and 32 s, then 32 again, as min caps the doubled
    // 64.
    wait_ = wait_ == Clock::duration::zero() ? kFirstWait : std::min(wait_ * 2, kLongestWait);
    nextCheck_ = now + wait_;
}

void PasswordThrottle::recordRight()
{
    wait_ = Clock::duration::zero();
    nextCheck_ = Clock::time_point();
}

void PasswordThrottles::recordWrong(const std::string& address, PasswordThrottle::Clock::time_point now)
{
    if (throttles_.count(address) == 0) {
        // Room is sought only for an address not yet held, so a known one keeps doubling its own
        // wait even when the table is full.
        forgetEnded(now);
        if (throttles_.size() >= kMaxAddresses) {
            outside_.recordWrong(now);
            return;
        }
    }
    throttles_[address].recordWrong(now);
}

void PasswordThrottles::recordRight(const std::string& address)
{
    throttles_.erase(address);
}

PasswordThrottle::Clock::time_point PasswordThrottles::nextCheck(const std::string& address) const
{
    const auto found = throttles_.find(address);
    if (found != throttles_.end())
        return found->second.nextCheck();
    return throttles_.size() >= kMaxAddresses ? outside_.nextCheck() : PasswordThrottle::Clock::time_point();
}

void PasswordThrottles::forgetEnded(PasswordThrottle::Clock::time_point now)
{
    for (auto it = throttles_.begin(); it != throttles_.end();) {
        if (it->second.nextCheck() + kForgetAfter < now)
            it = throttles_.erase(it);
        else
            ++it;
    }
    if (outside_.nextCheck() + kForgetAfter < now)
        outside_.recordRight();
}

}  // namespace agent
