// A client of the runtime's D-Bus variable service ("ZQ_runtime.RW.Variable"
// on the session bus), through gdbus: what end-to-end tests use to read and
// write the variables of a running runtime.
#pragma once

#include "testsupport/Support.h"

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class VariableService {
public:
    struct Variant {
        std::string value;
        unsigned quality = 0;
        bool found = false;
    };

    // gdbus's output files go to `scratch`.
    explicit VariableService(const TempDir& scratch) : scratch_(scratch) {}

    // Calls a method of the service with its arguments; gdbus's output.
    std::string call(const std::vector<std::string>& methodAndArguments) const
    {
        std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", "ZQ_runtime.RW.Variable",
                                      "--object-path", "/ZQ_runtime/RW/Variable", "--method"};
        argv.push_back("ZQ_runtime.RW.Variable." + methodAndArguments.front());
        argv.insert(argv.end(), methodAndArguments.begin() + 1, methodAndArguments.end());
        ProcessOptions options;
        options.stdoutFile = scratch_.file("gdbus.out");
        options.stderrFile = "/dev/null";
        Process gdbus(argv, options);
        gdbus.wait(std::chrono::seconds(30));
        return readFile(options.stdoutFile);
    }

    // ReadVariant as gdbus prints it: ('<value>', uint32 a, uint32 t, uint32 q, byte 0x01).
    Variant read(const std::string& name) const
    {
        const std::string text = call({"ReadVariant", name});
        const std::string head = "('";
        const size_t start = text.find(head), end = text.find("', uint32 ");
        const size_t quality = text.rfind("uint32 ");
        if (start == std::string::npos || end == std::string::npos || text.find("byte 0x01") == std::string::npos)
            return {};
        return {text.substr(start + head.size(), end - start - head.size()),
                static_cast<unsigned>(std::stoul(text.substr(quality + 7))), true};
    }

    // WriteVariant with `text`; whether the service reported success.
    bool write(const std::string& name, const std::string& text) const
    {
        return call({"WriteVariant", name, "'" + text + "'"}).find("byte 0x01") != std::string::npos;
    }

private:
    const TempDir& scratch_;
};

}  // namespace testsupport
