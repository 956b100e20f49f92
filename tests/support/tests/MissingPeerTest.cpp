// A peer that is not installed is reported with the Debian package to
// install, not as a peer that started and failed (or a Python traceback).
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace testsupport;

TEST(MissingPeer, ProgramNamesItsPackage)
{
    const struct {
        const char* program;
        const char* package;
    } cases[] = {
        {"/nonexistent/mosquitto", "Debian package mosquitto"},
        {"/nonexistent/socat", "Debian package socat"},
        {"/nonexistent/mariadbd", "Debian package mariadb-server"},
        {"/nonexistent/initdb", "Debian package postgresql"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            Process p({c.program});
            FAIL() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.package), std::string::npos) << e.what();
        }
    }
}

TEST(MissingPeer, ModbusSimulatorNamesTheMissingPythonModule)
{
    const struct {
        const char* module;
        const char* package;
    } cases[] = {
        {"serial_asyncio", "install Debian package python3-serial-asyncio"},
        {"pymodbus", "install Debian package python3-pymodbus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        TempDir dir;
        // The interpreter as a fresh machine without the module would have it.
        const std::string script = std::string(TESTSUPPORT_PYTHON_DIR) + "/modbus_simulator.py";
        ProcessOptions o;
        o.stderrFile = dir.file("err");
        Process p({"/usr/bin/python3", "-c",
                   std::string("import sys; sys.modules['") + c.module + "'] = None; sys.argv = ['" + script +
                       "']; exec(compile(open(sys.argv[0]).read(), sys.argv[0], 'exec'))"},
                  o);
        EXPECT_NE(p.wait(std::chrono::seconds(30)), 0);
        const std::string err = readFile(dir.file("err"));
        EXPECT_NE(err.find(c.package), std::string::npos) << err;
        EXPECT_EQ(err.find("Traceback"), std::string::npos) << err;
    }
}
