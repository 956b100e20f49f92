// One Modbus master link, whatever its transport: the operations the
// connections and register groups use. All three make their requests and
// check the answers alike (PduContext); RTU is framed by libmodbus, TCP is
// opened with libmodbus's options and its answers are received by us,
// ASCII is our own back end. All keep
// one calling convention, so the groups and the error policy treat the
// three alike.
//
// Convention (libmodbus's): a request returns the number of bits or
// registers transferred, or -1 with errno set to a system error number or
// to one of libmodbus's codes (MODBUS_ENOBASE + n, e.g. EMBXILADD,
// EMBBADCRC, EMBMDATA). Error texts come from modbus_strerror(errno).
//
// The serial contexts (RTU, ASCII) discard whatever input the line holds
// before every request, and after a request that ended without an answer
// they first wait for the line to stay quiet for one response timeout, so
// a late answer of an earlier request is never taken for the answer of the
// next one. A Modbus TCP answer is taken only with the request's
// transaction id: those of other transactions are read and dropped, and a
// stream that cannot be framed any more fails with EPROTO. An answer from
// another unit than the one addressed fails with EMBBADSLAVE on every
// transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ModbusContext {
public:
    virtual ~ModbusContext() = default;

    virtual int connect() = 0;
    virtual void close() = 0;
    // Discards whatever the link has buffered.
    virtual int flush() = 0;
    virtual int setSlave(int slave) = 0;
    // Refused (-1, EINVAL) for 0 s 0 µs; the link then keeps its timeout.
    virtual int setResponseTimeout(uint32_t seconds, uint32_t microseconds) = 0;
    // From any thread, without the connection's mutex: true cuts short the
    // wait under way (for the connection to open, for an answer, for a
    // quiet line) and makes every later one fail at once (errno ECANCELED)
    // until called with false. Links that never wait ignore it.
    virtual void interruptWaits(bool) {}

    virtual int readBits(int address, int count, uint8_t* dest) = 0;          // function 1
    virtual int readInputBits(int address, int count, uint8_t* dest) = 0;     // function 2
    virtual int readRegisters(int address, int count, uint16_t* dest) = 0;    // function 3
    virtual int readInputRegisters(int address, int count, uint16_t* dest) = 0;  // function 4
    virtual int writeBit(int address, int status) = 0;                        // function 5
    virtual int writeRegister(int address, uint16_t value) = 0;               // function 6
    virtual int writeBits(int address, int count, const uint8_t* src) = 0;    // function 15
    virtual int writeRegisters(int address, int count, const uint16_t* src) = 0;  // function 16
};

// Contexts of the three transports. When the parameters are refused (empty
// device, parity other than 'N', 'E', 'O', …) the context returned is one
// that never opens: every call fails with the refusal's error number.
std::unique_ptr<ModbusContext> makeTcpContext(const std::string& ip, int port);
std::unique_ptr<ModbusContext> makeRtuContext(const std::string& device, int baud, char parity, int dataBits,
                                              int stopBits);
std::unique_ptr<ModbusContext> makeAsciiContext(const std::string& device, int baud, char parity, int dataBits,
                                                int stopBits);
// A context without transport: every call fails with `error`.
std::unique_ptr<ModbusContext> makeUnavailableContext(int error);
