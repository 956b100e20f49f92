/*
 * Uses socat to join two pseudo-terminals, so that bytes written to one end come out of the other
 * like a serial cable. The ends are reached through links in a temporary folder and last as long
 * as the socat process.
 */
#include "testsupport/PtyPair.h"

#include <filesystem>
#include <stdexcept>

namespace testsupport {

PtyPair::PtyPair() : first_(dir_.file("first")), second_(dir_.file("second"))
{
    ProcessOptions options;
    options.stderrFile = dir_.file("socat.log");
    socat_ = std::make_unique<Process>(
        std::vector<std::string>{"socat", "-d", "-d", "pty,raw,echo=0,link=" + first_,
                                 "pty,raw,echo=0,link=" + second_},
        options);
    namespace fs = std::filesystem;
    // Both links must exist before the object is usable, since callers open them by path.
    if (!waitFor([&] { return fs::exists(first_) && fs::exists(second_); }))
        throw std::runtime_error("socat did not make the pty pair: " + readFile(dir_.file("socat.log")));
}

PtyPair::~PtyPair() = default;

}  // namespace testsupport
