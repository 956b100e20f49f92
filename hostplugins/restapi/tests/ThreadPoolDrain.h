// The HTTP library runs its I/O and its task continuations on one shared
// pool of threads, and when the process exits it stops that pool: whatever
// is still queued there is dropped, and what it holds is reported as leaked.
// A closed listener goes on cleaning up its connections on the pool after
// close() has returned, and so does a client that has let a connection go.
// Every test executable therefore lets the pool run dry before it exits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

namespace resttest {

// Sizes the library's pool and counts the continuations scheduled on it;
// to be called before anything else uses the library.
void watchThreadPool();

// Waits until no continuation is queued or running and every pool thread
// has finished what it was running; false when `limit` passed first.
bool drainThreadPool(std::chrono::milliseconds limit);

class ThreadPoolEnvironment : public ::testing::Environment {
public:
    void SetUp() override { watchThreadPool(); }
    void TearDown() override
    {
        EXPECT_TRUE(drainThreadPool(std::chrono::seconds(60))) << "the HTTP library's threads are still busy";
    }
};

}  // namespace resttest

// Registered once per test executable that includes this header.
[[maybe_unused]] inline ::testing::Environment* const threadPoolEnvironment =
    ::testing::AddGlobalTestEnvironment(new resttest::ThreadPoolEnvironment);
