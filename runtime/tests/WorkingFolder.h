// A runtime working folder in a fresh temp folder, laid out like the
// installation (project/, plugin/driver/, plugin/server/), with the fake
// plug-ins of these tests copied in and their call log beside it.
#pragma once

#include "testsupport/RuntimeFolder.h"
#include "testsupport/Support.h"

#include <sstream>
#include <string>
#include <vector>

class WorkingFolder {
public:
    const std::string& path() const { return dir_.path(); }
    std::string logPath() const { return dir_.file("calls.log"); }

    // Copies the built test plug-in `builtName` (e.g. "libA.so") into
    // plugin/driver/ under `name` (default: the same name).
    void addDriver(const std::string& builtName, const std::string& name = "") { add("plugin/driver/", builtName, name); }
    void addServer(const std::string& builtName) { add("plugin/server/", builtName, ""); }
    // Writes any file below the working folder.
    std::string write(const std::string& name, const std::string& content) const { return dir_.write(name, content); }

    // The lines of the call log, in call order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::istringstream log(testsupport::readFile(logPath()));
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }

    bool called(const std::string& line) const
    {
        for (const std::string& call : calls())
            if (call == line)
                return true;
        return false;
    }

private:
    void add(const std::string& folder, const std::string& builtName, const std::string& name)
    {
        dir_.addPlugin(std::string(TEST_PLUGIN_DIR) + "/" + builtName, folder + (name.empty() ? builtName : name));
    }

    testsupport::RuntimeFolder dir_;
};
