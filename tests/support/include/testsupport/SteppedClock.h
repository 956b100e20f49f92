// A wall clock for one child process that a test can step: libfaketime
// preloaded, reading its offset from a file in a temp folder (re-read at
// most once a second), with the monotonic clocks left alone. add() puts the
// settings into a child's environment; step() sets the offset in seconds
// from the real time.
#pragma once

#include "testsupport/Support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

class SteppedClock {
public:
    static constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

    SteppedClock()
    {
        if (!std::filesystem::exists(kLibrary))
            throw std::runtime_error(std::string(kLibrary) + " is missing: install Debian package libfaketime");
        step(0);
    }

    void add(ProcessOptions& options) const
    {
        options.env["LD_PRELOAD"] = kLibrary;
        options.env["FAKETIME_TIMESTAMP_FILE"] = dir_.file("offset");
        options.env["FAKETIME_CACHE_DURATION"] = "1";
        options.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        // The sanitizer runtime wants to come first among the libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    }

    void step(long long seconds) const
    {
        dir_.write("offset", (seconds < 0 ? "" : "+") + std::to_string(seconds) + "\n");
    }

private:
    TempDir dir_;
};

}  // namespace testsupport
