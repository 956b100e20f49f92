// Two connected pseudo-terminals (socat), reachable through two links in a
// temp folder: what one side writes the other reads, like a serial cable.
// Use 8N1: ptys take no other line settings.
#pragma once

#include "testsupport/Support.h"

#include <memory>
#include <string>

namespace testsupport {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The link of one end (e.g. the master under test)…
    const std::string& first() const { return first_; }
    // …and of the other (e.g. a simulated slave).
    const std::string& second() const { return second_; }

private:
    TempDir dir_;
    std::string first_;
    std::string second_;
    std::unique_ptr<Process> socat_;
};

}  // namespace testsupport
