// The requests of a serial link (RTU, ASCII) over those of `Link`: before
// each one the input the line holds is discarded, and after a request that
// ended without an answer the line must first fall quiet (QuietLine), so no
// answer of an earlier request is ever taken for the next one's.
// `Link` is a PduContext that also provides descriptor(): its open device,
// or -1.
#pragma once

#include "QuietLine.h"

#include <modbus/modbus.h>

#include <cerrno>

template <class Link>
class SerialRequests : public Link {
public:
    using Link::Link;

    int setResponseTimeout(uint32_t seconds, uint32_t microseconds) override
    {
        if (Link::setResponseTimeout(seconds, microseconds) != 0)
            return -1;
        responseTimeoutMs_ = timeoutMs(seconds, microseconds);
        return 0;
    }

    int readBits(int address, int count, uint8_t* dest) override
    {
        return guarded([&] { return Link::readBits(address, count, dest); });
    }
    int readInputBits(int address, int count, uint8_t* dest) override
    {
        return guarded([&] { return Link::readInputBits(address, count, dest); });
    }
    int readRegisters(int address, int count, uint16_t* dest) override
    {
        return guarded([&] { return Link::readRegisters(address, count, dest); });
    }
    int readInputRegisters(int address, int count, uint16_t* dest) override
    {
        return guarded([&] { return Link::readInputRegisters(address, count, dest); });
    }
    int writeBit(int address, int status) override
    {
        return guarded([&] { return Link::writeBit(address, status); });
    }
    int writeRegister(int address, uint16_t value) override
    {
        return guarded([&] { return Link::writeRegister(address, value); });
    }
    int writeBits(int address, int count, const uint8_t* src) override
    {
        return guarded([&] { return Link::writeBits(address, count, src); });
    }
    int writeRegisters(int address, int count, const uint16_t* src) override
    {
        return guarded([&] { return Link::writeRegisters(address, count, src); });
    }

private:
    template <class Request>
    int guarded(Request request)
    {
        if (quietLine_.settle(this->descriptor(), responseTimeoutMs_) < 0)
            return -1;
        this->flush();
        const int rc = request();
        const int error = errno;
        quietLine_.requestEnded(rc >= 0 || isException(error));
        errno = error;
        return rc;
    }

    // An exception answer is the slave's answer to this very request.
    static bool isException(int error)
    {
        return error > MODBUS_ENOBASE && error < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX;
    }

    QuietLine quietLine_{this->interruption()};
    int responseTimeoutMs_ = 500;
};
