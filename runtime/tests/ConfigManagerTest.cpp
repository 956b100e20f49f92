// The main configuration: ".//project//MainConfig.xml" in the working folder.
#include "ConfigManager.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// One row: the text written as the main configuration, the DriverExecute value expected
// afterwards, and the exact standard output expected from the constructor.
struct ConfigCase {
    const char* file;  // null: no MainConfig.xml
    bool driverExecute;
    const char* printed;
};

TEST(ConfigManagerTest, ReadsDriverExecuteAndKeepsTheDefaultWhenTheFileFails)
{
    const char* failed = "Load setting failed\n";
    // The failing rows with text all say false but expect true, so a value taken from a rejected
    // file would be noticed. One lacks its closing tag and one has another root element. An empty
    // Config is no failure: it prints nothing and leaves true.
    const ConfigCase cases[] = {
        {nullptr, true, failed},
        {"<Config><DriverExecute>false</DriverExecute>", true, failed},
        {"<Other><DriverExecute>false</DriverExecute></Other>", true, failed},
        {"<Config/>", true, ""},
        {"<Config><DriverExecute>False</DriverExecute></Config>", false, ""},
        {"<Config><DriverExecute>no</DriverExecute></Config>", false, ""},
        {"<Config><DriverExecute>0</DriverExecute></Config>", false, ""},
        {"<Config><DriverExecute>TRUE</DriverExecute></Config>", true, ""},
        {"<Config><DriverExecute>Yes</DriverExecute></Config>", true, ""},
        {"<Config><driverexecute>oN</driverexecute></Config>", true, ""},
    };
    auto previous = std::filesystem::current_path();
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        testsupport::TempDir dir;
        std::filesystem::create_directories(dir.file("project"));
        if (c.file)
            dir.write("project/MainConfig.xml", c.file);
        std::filesystem::current_path(dir.path());

        // Capturing starts before the object exists, because the constructor itself loads the file
        // and prints the failure.
        testing::internal::CaptureStdout();
        ConfigManager config;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(config.DriverExecute, c.driverExecute);
        // Leave the folder before `dir` goes out of scope at the end of this round.
        std::filesystem::current_path(previous);
    }
}

}  // namespace
