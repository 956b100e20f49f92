// For tests that bound what one input may cost a process: its memory
// figures from /proc/<pid>/status, and a large JSON document.
#pragma once

#include "testsupport/Support.h"

#include <cstdlib>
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

// Runs the process with the address sanitizer's quarantine small: freed
// blocks it holds back would otherwise count as growth.
inline void limitSanitizerQuarantine(ProcessOptions& options)
{
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=8";
}

// A message far over what an MQTT task takes, and what it may cost the
// receiving process at most: the MQTT library's two copies (the packet it
// read whole and the message it hands on), the sanitizer's shadow of them
// and some room, well below a third copy.
constexpr size_t kOversizedMessageBytes = size_t(64) << 20;
constexpr long kOversizedMessagePeakMb = 64 * 5 / 2;

// {"Variable":[{"Name":"n0","Value":0},...,last]} of at least `bytes`.
inline std::string largeVariableDocument(size_t bytes, const std::string& last)
{
    std::string document = R"({"Variable":[)";
    for (int i = 0; document.size() < bytes; ++i)
        document += R"({"Name":"n)" + std::to_string(i) + R"(","Value":)" + std::to_string(i) + "},";
    return document + last + "]}";
}

// As largeVariableDocument, of exactly `bytes` (padded with white space
// before the closing brace); `bytes` well above the size of `last`.
inline std::string variableDocumentOfSize(size_t bytes, const std::string& last)
{
    constexpr size_t kEntryRoom = 64;  // more than one entry and the closing brackets
    std::string document = largeVariableDocument(bytes - last.size() - kEntryRoom, last);
    document.insert(document.size() - 1, bytes - document.size(), ' ');
    return document;
}

}  // namespace testsupport
