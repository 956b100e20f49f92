// Fake plug-ins of the runtime tests record every entry point they are
// called through as one line "<plug-in> <entry point>[ <argument>]" in the
// file named by the environment variable FAKE_PLUGIN_LOG. The entry point
// named "<plug-in> <entry point>" by FAKE_HANG_IN hangs after logging: it
// writes "<plug-in> <entry point> hangs" to standard output (left in the
// stream's buffer) and sleeps for a minute.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

inline void logCall(const char* plugin, const char* entryPoint, const std::string& argument = "")
{
    const char* path = std::getenv("FAKE_PLUGIN_LOG");
    if (path == nullptr)
        return;
    std::string line = std::string(plugin) + " " + entryPoint + (argument.empty() ? "" : " " + argument) + "\n";
    if (FILE* log = std::fopen(path, "a")) {
        std::fputs(line.c_str(), log);
        std::fclose(log);
    }
    const char* hangIn = std::getenv("FAKE_HANG_IN");
    if (hangIn != nullptr && std::string(plugin) + " " + entryPoint == hangIn) {
        std::printf("%s hangs\n", hangIn);
        std::this_thread::sleep_for(std::chrono::minutes(1));
    }
}
