/*
 * Starts a Python Modbus simulator, over TCP or on a serial device, and steers it through a
 * separate control port. Both constructors go through start(), which waits until the simulator has
 * written its port numbers to a file. Each later operation is a single text line sent over a fresh
 * loopback connection and answered by a single line. command() is the shared path for these and
 * turns an empty or "error" reply into an exception, so the public methods need no checks of their
 * own.
 */
#include "testsupport/ModbusSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Gives the short table code that the text commands use.
const char* tableName(ModbusSimulator::Table table)
{
    switch (table) {
    case ModbusSimulator::Table::Coils:
        return "co";
    case ModbusSimulator::Table::DiscreteInputs:
        return "di";
    case ModbusSimulator::Table::HoldingRegisters:
        return "hr";
    case ModbusSimulator::Table::InputRegisters:
        return "ir";
    }
    return "";
}

std::string joined(const std::vector<int>& values, char separator)
{
    std::string text;
    for (int v : values) {
        // The separator goes before every value but the first: 1, 2, 3 with ',' gives "1,2,3", and
        // an empty list gives "".
        if (!text.empty())
            text += separator;
        text += std::to_string(v);
    }
    return text;
}

// One request line to 127.0.0.1:port and its one reply line; throws when
// the simulator cannot be reached.
std::string exchange(int port, const std::string& line)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Limits each recv to 10 seconds, so a simulator that stops replying cannot block the test
    // forever.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    // A failed connect or a short send leaves the reply empty, which command() reports as an
    // error.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = line + "\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char c;
            // Reads byte by byte up to the newline, which is consumed but not returned. A closed
            // connection or a timeout also ends the loop.
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
                reply += c;
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace

ModbusSimulator::ModbusSimulator(const std::vector<int>& slaves)
{
    start({"--tcp"}, slaves);
}

// Serial variant: the simulator opens the given device itself and uses the chosen framing on it.
ModbusSimulator::ModbusSimulator(const std::string& device, Framing framing, const std::vector<int>& slaves)
{
    start({"--serial", device, "--framer", framing == Framing::Rtu ? "rtu" : "ascii"}, slaves);
}

ModbusSimulator::~ModbusSimulator() = default;

void ModbusSimulator::start(const std::vector<std::string>& modeArguments, const std::vector<int>& slaves)
{
    const std::string portsFile = dir_.file("ports");
    std::vector<std::string> argv{"/usr/bin/python3", TESTSUPPORT_PYTHON_DIR "/modbus_simulator.py", "--ports",
                                  portsFile, "--slaves", joined(slaves, ',')};
    // The mode arguments follow the common ones, so both variants share everything else in the
    // command line.
    argv.insert(argv.end(), modeArguments.begin(), modeArguments.end());
    ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.stdoutFile = dir_.file("simulator.log");
    options.stderrFile = dir_.file("simulator.err");
    process_ = std::make_unique<Process>(argv, options);
    // The simulator picks its own free ports and names them once it serves.
    bool ready = waitFor([&] { return !process_->running() || !readFile(portsFile).empty(); },
                         std::chrono::seconds(60));
    std::istringstream ports(readFile(portsFile));
    // The file holds the Modbus port first and the control port second. Both must parse, and the
    // process must still be alive, for the start to count.
    if (!ready || !process_->running() || !(ports >> port_ >> controlPort_))
        throw std::runtime_error("Modbus simulator did not start: " + readFile(dir_.file("simulator.err")));
}

std::string ModbusSimulator::command(const std::string& line)
{
    std::string reply = exchange(controlPort_, line);
    // rfind with position 0 can match only at the start, so this tests for the prefix "error" and
    // not for the word elsewhere in a reply.
    if (reply.empty() || reply.rfind("error", 0) == 0)
        throw std::runtime_error("simulator: '" + line + "' -> '" + reply + "'");
    return reply;
}

// Writes consecutive values from address onward: slave 1, holding registers, address 10 and values
// 5 and 6 send "set 1 hr 10 5 6".
void ModbusSimulator::set(int slave, Table table, int address, const std::vector<int>& values)
{
    command("set " + std::to_string(slave) + " " + tableName(table) + " " + std::to_string(address) + " " +
            joined(values, ' '));
}

std::vector<int> ModbusSimulator::get(int slave, Table table, int address, int count)
{
    std::istringstream reply(command("get " + std::to_string(slave) + " " + tableName(table) + " " +
                                     std::to_string(address) + " " + std::to_string(count)));
    std::vector<int> values;
    // Stops at the first token that is not a number or at the end of the reply, so the result has
    // as many values as the simulator sent, not necessarily count.
    for (int v; reply >> v;)
        values.push_back(v);
    return values;
}

int ModbusSimulator::requestCount(int slave, int functionCode)
{
    return std::stoi(command("count " + std::to_string(slave) + " " + std::to_string(functionCode)));
}

void ModbusSimulator::resetCounts()
{
    command("reset");
}

void ModbusSimulator::mute(int slave, bool muted)
{
    command("mute " + std::to_string(slave) + (muted ? " 1" : " 0"));
}

// Ends the simulator by destroying its process object. The stored port numbers stay as they were,
// and there is no way to start it again on this object.
void ModbusSimulator::kill()
{
    process_.reset();
}

}  // namespace testsupport
