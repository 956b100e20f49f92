// Fake plug-ins of the runtime tests record every entry point they are
// called through as one line "<plug-in> <entry point>[ <argument>]" in the
// file named by the environment variable FAKE_PLUGIN_LOG.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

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
}
