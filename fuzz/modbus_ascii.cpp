// Modbus ASCII answers: the input's first two bytes pick the request (one
// of the eight functions) and its count, the rest is what the device sends
// back on the serial line. The master's ASCII back end runs on one end of a
// pseudo terminal; a device thread on the other end reads the request,
// sends the input and hangs up, so the reader meets the end of the line
// instead of waiting for bytes that never come.
#include "PseudoTerminal.h"

#include <modbuscommon/ModbusContext.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Reads the request (up to its LF) so the answer follows it, then writes
// the answer as far as the line takes it and closes the device end.
void device(int master, std::string answer)
{
    char c = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0 || ::read(master, &c, 1) != 1 || c == '\n')
            break;
    }
    size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = ::write(master, answer.data() + done, answer.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(master);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t function = data[0] & 7;
    // Within every function's limits, so each call sends its request.
    const int count = 1 + data[1] % 123;
    const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);

    int master = -1;
    int slave = -1;
    std::string name;
    if (!fuzz::openRawPseudoTerminal(master, slave, name))
        return 0;
    std::unique_ptr<ModbusContext> context = makeAsciiContext(name, 9600, 'N', 8, 1);
    const bool ready = context->connect() == 0 && context->setSlave(17) == 0 && context->setResponseTimeout(1, 0) == 0;
    ::close(slave);
    if (!ready) {
        ::close(master);
        return 0;
    }
    std::thread peer(device, master, answer);
    std::vector<uint8_t> bits(2048, 0);
    std::vector<uint16_t> words(256, 0);
    switch (function) {
    case 0:
        context->readBits(7, count, bits.data());
        break;
    case 1:
        context->readInputBits(7, count, bits.data());
        break;
    case 2:
        context->readRegisters(7, count, words.data());
        break;
    case 3:
        context->readInputRegisters(7, count, words.data());
        break;
    case 4:
        context->writeBit(7, count & 1);
        break;
    case 5:
        context->writeRegister(7, static_cast<uint16_t>(count));
        break;
    case 6:
        context->writeBits(7, count, bits.data());
        break;
    default:
        context->writeRegisters(7, count, words.data());
        break;
    }
    peer.join();
    context->close();
    return 0;
}
