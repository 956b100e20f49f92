// Loading libcurl at its first use: each test is a process of its own, so
// "not mapped yet" holds at its start.
#include "curlloader/CurlLibrary.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

bool libcurlMapped()
{
    return testsupport::readFile("/proc/self/maps").find("/libcurl.so") != std::string::npos;
}

TEST(CurlLibrary, LoadedOnceAtTheFirstCallFromAnyThread)
{
    ASSERT_FALSE(libcurlMapped());
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    std::vector<const curlloader::CurlFunctions*> seen(8);
    std::vector<int> transferred(seen.size());  // not vector<bool>: one element per thread
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, &transferred, i] {
            seen[i] = curlloader::curl();
            if (seen[i] == nullptr)
                return;
            CURL* handle = seen[i]->easy_init();
            transferred[i] = handle != nullptr &&
                             seen[i]->easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1/") == CURLE_OK;
            seen[i]->easy_cleanup(handle);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::set<const curlloader::CurlFunctions*>(seen.begin(), seen.end()).size(), 1u);
    ASSERT_NE(seen[0], nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(transferred[i], 1) << i;
    EXPECT_STREQ(seen[0]->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
    EXPECT_TRUE(libcurlMapped());
}

// A library that cannot be opened, or is not libcurl: no functions, and
// one line on standard error naming it and the dynamic linker's reason.
TEST(CurlLibrary, UnusableLibraryIsNamedOnceWithTheReason)
{
    testsupport::TempDir dir;
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {dir.write("libcurl.so.4", ""), "file too short"},
        {dir.file("absent/libcurl.so.4"), "No such file or directory"},
        {"libm.so.6", "undefined symbol: curl_global_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        curlloader::CurlLibrary library(c.name);
        EXPECT_EQ(library.functions(), nullptr);
        EXPECT_EQ(library.functions(), nullptr);
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.rfind("Cannot load " + c.name + " (HTTP and mail transfers fail): ", 0), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    }
    EXPECT_FALSE(libcurlMapped());
}

}  // namespace
