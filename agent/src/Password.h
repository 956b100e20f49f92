// The management password check: the argument's SHA-256, as 64 lower-case
// hexadecimal digits, must equal the whole content of the password file.
#pragma once

#include <string>

namespace agent {

std::string passwordDigestHex(const std::string& text);
// The whole file, or empty when it cannot be opened.
std::string readPasswordFile(const std::string& path);
// Reads the password file afresh; never logs the password.
bool passwordMatches(const std::string& argument);

}  // namespace agent
