// The requests of a Modbus master link whose back end frames and carries
// the ADU itself (ASCII on a serial line, Modbus TCP): the PDUs of the
// read and write functions, and the checks of every answer (unit address,
// exception, function, byte count, echo) with libmodbus's error numbers,
// so the groups and the error policy treat every back end alike.
#pragma once

#include "modbuscommon/ModbusContext.h"

#include <cstdint>
#include <vector>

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

protected:
    // Sets errno to `error` and returns -1.
    static int fail(int error);

    // The unit address of the following requests (the caller checks its
    // range).
    void selectUnit(int unit) { unit_ = unit; }

    // Frames and sends `adu` (unit address, PDU), then receives one answer
    // and hands back its ADU (unit address, PDU, at least 2 bytes): 0, or
    // -1 with errno set.
    virtual int exchange(const Bytes& adu, Bytes& received) = 0;

private:
    int readBitsOf(uint8_t function, int address, int count, uint8_t* dest);
    int readRegistersOf(uint8_t function, int address, int count, uint16_t* dest);
    int writeSingle(uint8_t function, int address, int value);
    int writeMultiple(const Bytes& pdu, int count);
    // Sends `pdu` to the selected unit and receives the answer's PDU.
    int transact(const Bytes& pdu, Bytes& answer);

    int unit_ = 0;
};
