// Running outside programs (systemctl, tar, unzip, the EEPROM tools, the
// update script) without a shell: the arguments travel as a vector, so no
// character of a file name is ever read as shell syntax.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

struct RunOptions {
    std::string workingDirectory;  // empty: the agent's own
    bool discardOutput = false;    // standard output and error to /dev/null
    std::string* capturedOutput = nullptr;  // when set, receives standard output
    // When set, standard output is read (and dropped unless captured) and
    // the program is killed once it passes this many bytes.
    uint64_t outputLimit = UINT64_MAX;
};

// Runs argv[0] (looked up on PATH) and waits for it. Returns its exit status,
// or -1 when it could not be started, did not exit normally or was killed for
// passing its output limit.
int runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace agent
