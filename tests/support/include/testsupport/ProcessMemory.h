// For tests that bound what one input may cost a process: its memory
// figures from /proc/<pid>/status, and a large JSON document.
#pragma once

#include "testsupport/Support.h"

#include <sstream>
#include <string>

#include <sys/types.h>

namespace testsupport {

// The figure `field` ("VmRSS", "VmHWM", ...) in kB; -1 when not found.
inline long statusKb(pid_t pid, const std::string& field)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// {"Variable":[{"Name":"n0","Value":0},...,last]} of at least `bytes`.
inline std::string largeVariableDocument(size_t bytes, const std::string& last)
{
    std::string document = R"({"Variable":[)";
    for (int i = 0; document.size() < bytes; ++i)
        document += R"({"Name":"n)" + std::to_string(i) + R"(","Value":)" + std::to_string(i) + "},";
    return document + last + "]}";
}

}  // namespace testsupport
