// TCP and RTU links over a libmodbus context.
#include "MbapReceiver.h"
#include "PduContext.h"
#include "QuietLine.h"
#include "SerialRequests.h"
#include "modbuscommon/ModbusContext.h"

#include <modbus/modbus.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// What every libmodbus link does through the library: open, close, flush
// and the response timeout.
template <class Requests>
class LibmodbusLink : public Requests {
public:
    explicit LibmodbusLink(modbus_t* context) : context_(context) {}
    ~LibmodbusLink() override
    {
        modbus_close(context_);
        modbus_free(context_);
    }
    LibmodbusLink(const LibmodbusLink&) = delete;
    LibmodbusLink& operator=(const LibmodbusLink&) = delete;

    int connect() override { return modbus_connect(context_); }
    void close() override { modbus_close(context_); }
    int flush() override { return modbus_flush(context_); }
    int setResponseTimeout(uint32_t seconds, uint32_t microseconds) override
    {
        return modbus_set_response_timeout(context_, seconds, microseconds);
    }

protected:
    modbus_t* const context_;
};

// RTU: libmodbus's requests, which check the answer's slave address.
class RtuRequests : public LibmodbusLink<ModbusContext> {
public:
    using LibmodbusLink::LibmodbusLink;

    int setSlave(int slave) override { return modbus_set_slave(context_, slave); }
    int readBits(int address, int count, uint8_t* dest) override
    {
        return modbus_read_bits(context_, address, count, dest);
    }
    int readInputBits(int address, int count, uint8_t* dest) override
    {
        return modbus_read_input_bits(context_, address, count, dest);
    }
    int readRegisters(int address, int count, uint16_t* dest) override
    {
        return modbus_read_registers(context_, address, count, dest);
    }
    int readInputRegisters(int address, int count, uint16_t* dest) override
    {
        return modbus_read_input_registers(context_, address, count, dest);
    }
    int writeBit(int address, int status) override { return modbus_write_bit(context_, address, status); }
    int writeRegister(int address, uint16_t value) override { return modbus_write_register(context_, address, value); }
    int writeBits(int address, int count, const uint8_t* src) override
    {
        return modbus_write_bits(context_, address, count, src);
    }
    int writeRegisters(int address, int count, const uint16_t* src) override
    {
        return modbus_write_registers(context_, address, count, src);
    }

protected:
    int descriptor() const { return modbus_get_socket(context_); }
};

using RtuContext = SerialRequests<RtuRequests>;

// Modbus TCP: libmodbus opens the connection; the requests, the framing of
// the answers and their checks are ours. Every answer is cut by its MBAP
// length and must carry the request's transaction id (an answer of another
// transaction is dropped, see MbapReceiver.h), and libmodbus would not
// compare the unit identifier of a TCP answer with the request's.
class TcpContext : public LibmodbusLink<PduContext> {
public:
    using LibmodbusLink::LibmodbusLink;

    int setSlave(int slave) override
    {
        if (modbus_set_slave(context_, slave) != 0)
            return -1;
        selectUnit(slave);
        return 0;
    }

    int setResponseTimeout(uint32_t seconds, uint32_t microseconds) override
    {
        if (LibmodbusLink::setResponseTimeout(seconds, microseconds) != 0)
            return -1;
        responseTimeoutMs_ = timeoutMs(seconds, microseconds);
        return 0;
    }

private:
    static constexpr size_t kPrefixBytes = 6;  // the MBAP header before the unit identifier

    int exchange(const Bytes& adu, Bytes& received) override
    {
        const int socket = modbus_get_socket(context_);
        if (socket < 0)
            return fail(EBADF);
        ++transaction_;
        uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        const size_t length = kPrefixBytes + adu.size();
        if (length > sizeof request)
            return fail(EMBMDATA);
        const uint8_t prefix[kPrefixBytes] = {static_cast<uint8_t>(transaction_ >> 8),
                                              static_cast<uint8_t>(transaction_ & 0xFF),
                                              0,
                                              0,
                                              static_cast<uint8_t>(adu.size() >> 8),
                                              static_cast<uint8_t>(adu.size() & 0xFF)};
        std::copy(prefix, prefix + kPrefixBytes, request);
        std::copy(adu.begin(), adu.end(), request + kPrefixBytes);
        if (sendAll(socket, request, length) < 0)
            return -1;
        // A frame's rest comes with its start on TCP: it may take the byte
        // timeout, but never longer than a whole answer may.
        const int frameTimeoutMs = std::min(responseTimeoutMs_, kByteTimeoutMs);
        return mbap::receiveAnswer(socket, transaction_, responseTimeoutMs_, frameTimeoutMs, received);
    }

    static int sendAll(int socket, const uint8_t* data, size_t length)
    {
        while (length > 0) {
            const ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return 0;
    }

    uint16_t transaction_ = 0;
    int responseTimeoutMs_ = 500;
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

template <class Context>
std::unique_ptr<ModbusContext> wrap(modbus_t* context)
{
    if (context == nullptr)
        return makeUnavailableContext(errno != 0 ? errno : EINVAL);
    return std::make_unique<Context>(context);
}

}  // namespace

std::unique_ptr<ModbusContext> makeTcpContext(const std::string& ip, int port)
{
    errno = 0;
    return wrap<TcpContext>(modbus_new_tcp(ip.c_str(), port));
}

std::unique_ptr<ModbusContext> makeRtuContext(const std::string& device, int baud, char parity, int dataBits,
                                              int stopBits)
{
    errno = 0;
    return wrap<RtuContext>(modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits));
}

std::unique_ptr<ModbusContext> makeUnavailableContext(int error)
{
    return std::make_unique<UnavailableContext>(error);
}
