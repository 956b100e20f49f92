// A pseudo terminal for the serial targets: the device end (master) raw,
// the other end named for the context under test to open.
#pragma once

#include <pty.h>
#include <termios.h>

#include <string>

namespace fuzz {

// False when no pseudo terminal is to be had.
inline bool openRawPseudoTerminal(int& master, int& slave, std::string& name)
{
    char path[128] = {};
    if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
        return false;
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    name = path;
    return true;
}

}  // namespace fuzz
