// A working folder for the runtime program in a fresh temp folder, laid out
// like the installation (project/plugin/{driver,server}/ and
// plugin/{driver,server}/), and the options that run the program in it with
// its output logged to stdout.log and stderr.log beside.
#pragma once

#include "testsupport/Support.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace testsupport {

class RuntimeFolder : public TempDir {
public:
    RuntimeFolder()
    {
        for (const char* folder : {"project/plugin/driver", "project/plugin/server", "plugin/driver", "plugin/server"})
            std::filesystem::create_directories(file(folder));
    }

    // Copies the built plug-in `builtPath` to `name` below the folder
    // (e.g. "plugin/driver/modbus-driver.so").
    void addPlugin(const std::string& builtPath, const std::string& name) const
    {
        std::filesystem::copy_file(builtPath, file(name));
    }

    ProcessOptions runtimeOptions() const
    {
        ProcessOptions options;
        options.workingDirectory = path();
        options.stdoutFile = file("stdout.log");
        options.stderrFile = file("stderr.log");
        return options;
    }
};

// What SIGTERM did to a running program: its exit status (as
// Process::wait gives it, within 30 s) and how long it took to end.
struct StopResult {
    int status = -1;
    long milliseconds = 0;
};

inline StopResult terminate(Process& process)
{
    const auto asked = std::chrono::steady_clock::now();
    process.signal(SIGTERM);
    StopResult result;
    result.status = process.wait(std::chrono::seconds(30));
    result.milliseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    return result;
}

}  // namespace testsupport
