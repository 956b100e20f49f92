// A Modbus slave simulator (pymodbus, run by /usr/bin/python3 from
// python/modbus_simulator.py): a TCP server on a free loopback port, or a
// serial slave speaking RTU or ASCII on a device such as one end of a
// PtyPair. It counts the requests it receives per slave and function code,
// and its registers and bits can be set and read through a control port.
#pragma once

#include "testsupport/Support.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ModbusSimulator {
public:
    enum class Table { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
    enum class Framing { Rtu, Ascii };

    // A Modbus TCP server answering as each of `slaves`.
    explicit ModbusSimulator(const std::vector<int>& slaves = {1});
    // A serial slave on `device` (9600 8N1), answering as each of `slaves`.
    ModbusSimulator(const std::string& device, Framing framing, const std::vector<int>& slaves = {1});
    ~ModbusSimulator();
    ModbusSimulator(const ModbusSimulator&) = delete;
    ModbusSimulator& operator=(const ModbusSimulator&) = delete;

    // The Modbus TCP port (0 for a serial slave).
    int port() const { return port_; }

    void set(int slave, Table table, int address, const std::vector<int>& values);
    std::vector<int> get(int slave, Table table, int address, int count);
    // Requests of `functionCode` received for `slave` since the start or
    // the last resetCounts().
    int requestCount(int slave, int functionCode);
    void resetCounts();
    // A muted slave still counts requests but never answers.
    void mute(int slave, bool muted);
    // Kills the simulator: the peer is gone.
    void kill();

private:
    void start(const std::vector<std::string>& modeArguments, const std::vector<int>& slaves);
    std::string command(const std::string& line);

    TempDir dir_;
    int port_ = 0;
    int controlPort_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
