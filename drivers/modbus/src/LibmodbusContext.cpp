// TCP and RTU links: thin wrappers of a libmodbus context.
#include "modbuscommon/ModbusContext.h"

#include <modbus/modbus.h>

#include <cerrno>

namespace {

class LibmodbusContext : public ModbusContext {
public:
    // `serial`: discard pending input before every request (RTU).
    LibmodbusContext(modbus_t* context, bool serial) : context_(context), serial_(serial) {}
    ~LibmodbusContext() override
    {
        modbus_close(context_);
        modbus_free(context_);
    }
    LibmodbusContext(const LibmodbusContext&) = delete;
    LibmodbusContext& operator=(const LibmodbusContext&) = delete;

    int connect() override { return modbus_connect(context_); }
    void close() override { modbus_close(context_); }
    int flush() override { return modbus_flush(context_); }
    int setSlave(int slave) override { return modbus_set_slave(context_, slave); }
    int setResponseTimeout(uint32_t seconds, uint32_t microseconds) override
    {
        return modbus_set_response_timeout(context_, seconds, microseconds);
    }
    int readBits(int address, int count, uint8_t* dest) override
    {
        discardStale();
        return modbus_read_bits(context_, address, count, dest);
    }
    int readInputBits(int address, int count, uint8_t* dest) override
    {
        discardStale();
        return modbus_read_input_bits(context_, address, count, dest);
    }
    int readRegisters(int address, int count, uint16_t* dest) override
    {
        discardStale();
        return modbus_read_registers(context_, address, count, dest);
    }
    int readInputRegisters(int address, int count, uint16_t* dest) override
    {
        discardStale();
        return modbus_read_input_registers(context_, address, count, dest);
    }
    int writeBit(int address, int status) override
    {
        discardStale();
        return modbus_write_bit(context_, address, status);
    }
    int writeRegister(int address, uint16_t value) override
    {
        discardStale();
        return modbus_write_register(context_, address, value);
    }
    int writeBits(int address, int count, const uint8_t* src) override
    {
        discardStale();
        return modbus_write_bits(context_, address, count, src);
    }
    int writeRegisters(int address, int count, const uint16_t* src) override
    {
        discardStale();
        return modbus_write_registers(context_, address, count, src);
    }

private:
    // An RTU answer carries no request id: bytes still on the line when a
    // request goes out can only be the late answer of an earlier request,
    // which matches the next one by slave, function and byte count.
    void discardStale()
    {
        if (serial_)
            modbus_flush(context_);
    }

    modbus_t* context_;
    const bool serial_;
};

class UnavailableContext : public ModbusContext {
public:
    explicit UnavailableContext(int error) : error_(error) {}

    int connect() override { return fail(); }
    void close() override {}
    int flush() override { return fail(); }
    int setSlave(int) override { return fail(); }
    int setResponseTimeout(uint32_t, uint32_t) override { return fail(); }
    int readBits(int, int, uint8_t*) override { return fail(); }
    int readInputBits(int, int, uint8_t*) override { return fail(); }
    int readRegisters(int, int, uint16_t*) override { return fail(); }
    int readInputRegisters(int, int, uint16_t*) override { return fail(); }
    int writeBit(int, int) override { return fail(); }
    int writeRegister(int, uint16_t) override { return fail(); }
    int writeBits(int, int, const uint8_t*) override { return fail(); }
    int writeRegisters(int, int, const uint16_t*) override { return fail(); }

private:
    int fail() const
    {
        errno = error_;
        return -1;
    }

    int error_;
};

std::unique_ptr<ModbusContext> wrap(modbus_t* context, bool serial)
{
    if (context == nullptr)
        return makeUnavailableContext(errno != 0 ? errno : EINVAL);
    return std::make_unique<LibmodbusContext>(context, serial);
}

}  // namespace

std::unique_ptr<ModbusContext> makeTcpContext(const std::string& ip, int port)
{
    errno = 0;
    return wrap(modbus_new_tcp(ip.c_str(), port), false);
}

std::unique_ptr<ModbusContext> makeRtuContext(const std::string& device, int baud, char parity, int dataBits,
                                              int stopBits)
{
    errno = 0;
    return wrap(modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits), true);
}

std::unique_ptr<ModbusContext> makeUnavailableContext(int error)
{
    return std::make_unique<UnavailableContext>(error);
}
