// The requests of a Modbus master link whose back end frames and carries
// the ADU itself (ASCII on a serial line, Modbus TCP): the PDUs of the
// read and write functions, and the checks of every answer (unit address,
// exception, function, byte count, echo) with libmodbus's error numbers,
// so the groups and the error policy treat every back end alike.
#pragma once

#include "platform/Interruption.h"
#include "modbuscommon/ModbusContext.h"

#include <cstdint>
#include <vector>

// libmodbus's default time allowed between two bytes of one answer, kept
// by the back ends that receive their answers themselves.
constexpr int kByteTimeoutMs = 500;

class PduContext : public ModbusContext {
public:
    using Bytes = std::vector<uint8_t>;

    int readBits(int address, int count, uint8_t* dest) override;
    int readInputBits(int address, int count, uint8_t* dest) override;
    int readRegisters(int address, int count, uint16_t* dest) override;
    int readInputRegisters(int address, int count, uint16_t* dest) override;
    int writeBit(int address, int status) override;
    int writeRegister(int address, uint16_t value) override;
    int writeBits(int address, int count, const uint8_t* src) override;
    int writeRegisters(int address, int count, const uint16_t* src) override;
    // Cuts short the waits of the back end (connect, answer, quiet line).
    void interruptWaits(bool interrupted) override { interruption_.set(interrupted); }

protected:
    // Sets errno to `error` and returns -1.
    static int fail(int error);

    // The unit address of the following requests (the caller checks its
    // range).
    void selectUnit(int unit) { unit_ = unit; }
    // Every wait of the back end waits through it.
    const Interruption& interruption() const { return interruption_; }

    // Frames and sends `adu` (unit address, PDU), then receives one answer
    // and hands back its ADU (unit address, PDU, at least 2 bytes): 0, or
    // -1 with errno set.
    virtual int exchange(const Bytes& adu, Bytes& received) = 0;

private:
    int readBitsOf(uint8_t function, int address, int count, uint8_t* dest);
    int readRegistersOf(uint8_t function, int address, int count, uint16_t* dest);
    int writeSingle(uint8_t function, int address, int value);
    int writeMultiple(int count);
    // Starts the request ADU for `function` to the selected unit.
    void begin(uint8_t function);
    void putWord(int value);
    // Sends the request and receives the answer; 0 when it is the answer
    // of the selected unit to the request's function (answer() then holds
    // its PDU).
    int transact();
    // The answer's PDU byte `at` (0: the function) and its length.
    uint8_t answer(size_t at) const { return received_[1 + at]; }
    size_t answerSize() const { return received_.size() - 1; }

    Interruption interruption_;
    int unit_ = 0;
    // Kept from request to request, so a request allocates nothing.
    Bytes request_;
    Bytes received_;
};
