// TCP and RTU links over a libmodbus context.
#include "MbapReceiver.h"
#include "PduContext.h"
#include "QuietLine.h"
#include "SerialRequests.h"
#include "modbuscommon/ModbusContext.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// What every libmodbus link does through the library: open, close, flush
// and the response timeout.
class LibmodbusLink : public PduContext {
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
        if (modbus_set_response_timeout(context_, seconds, microseconds) != 0)
            return -1;
        responseTimeoutMs_ = timeoutMs(seconds, microseconds);
        return 0;
    }

protected:
    // The unit of the following requests, as libmodbus takes it.
    int selectSlave(int slave)
    {
        if (modbus_set_slave(context_, slave) != 0)
            return -1;
        selectUnit(slave);
        return 0;
    }

    modbus_t* const context_;
    int responseTimeoutMs_ = 500;
};

// RTU: libmodbus frames the requests and cuts and checks the answers
// (CRC, and answers of other slaves dropped); the wait for an answer to
// begin is ours, so a stop cuts it short.
class RtuRequests : public LibmodbusLink {
public:
    using LibmodbusLink::LibmodbusLink;

    int setSlave(int slave) override { return selectSlave(slave); }

protected:
    int descriptor() const { return modbus_get_socket(context_); }

private:
    static constexpr size_t kCrcBytes = 2;

    int exchange(const Bytes& adu, Bytes& received) override
    {
        if (modbus_send_raw_request(context_, adu.data(), static_cast<int>(adu.size())) < 0)
            return -1;
        const int ready = interruption().waitReady(descriptor(), POLLIN, responseTimeoutMs_);
        if (ready <= 0)
            return ready == 0 ? fail(ETIMEDOUT) : -1;
        uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
        const int length = modbus_receive_confirmation(context_, answer);
        if (length < 0)
            return -1;
        // 0: an answer of another slave, which libmodbus does not check.
        if (length == 0)
            return fail(EMBBADSLAVE);
        if (static_cast<size_t>(length) < 2 + kCrcBytes)
            return fail(EMBBADDATA);
        received.assign(answer, answer + length - kCrcBytes);
        return 0;
    }
};

using RtuContext = SerialRequests<RtuRequests>;

// Modbus TCP: libmodbus opens the connection; the requests, the framing of
// the answers and their checks are ours. Every answer is cut by its MBAP
// length and must carry the request's transaction id (an answer of another
// transaction is dropped, see MbapReceiver.h), and libmodbus would not
// compare the unit identifier of a TCP answer with the request's.
class TcpContext : public LibmodbusLink {
public:
    TcpContext(modbus_t* context, std::string ip, int port)
        : LibmodbusLink(context), ip_(std::move(ip)), port_(port)
    {
    }

    int setSlave(int slave) override { return selectSlave(slave); }

    // As libmodbus connects (non-blocking, TCP_NODELAY, the response
    // timeout for the handshake), but the wait for the handshake is cut
    // short by a stop.
    int connect() override
    {
        modbus_close(context_);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        if (port_ < 0 || port_ > 0xFFFF || ::inet_pton(AF_INET, ip_.c_str(), &address.sin_addr) != 1)
            return fail(EINVAL);
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0)
            return -1;
        const int on = 1;
        const int lowDelay = IPTOS_LOWDELAY;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(socket, IPPROTO_IP, IP_TOS, &lowDelay, sizeof lowDelay);
        int error = 0;
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                const int ready = interruption().waitReady(socket, POLLOUT, responseTimeoutMs_);
                socklen_t size = sizeof error;
                if (ready <= 0)
                    error = ready == 0 ? ETIMEDOUT : errno;
                else if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                    error = errno;
            }
        }
        if (error != 0) {
            ::close(socket);
            return fail(error);
        }
        modbus_set_socket(context_, socket);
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
        return mbap::receiveAnswer(socket, transaction_, responseTimeoutMs_, frameTimeoutMs, interruption(), received);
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

    const std::string ip_;
    const int port_;
    uint16_t transaction_ = 0;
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

template <class Context, class... Parameters>
std::unique_ptr<ModbusContext> wrap(modbus_t* context, Parameters&&... parameters)
{
    if (context == nullptr)
        return makeUnavailableContext(errno != 0 ? errno : EINVAL);
    return std::make_unique<Context>(context, std::forward<Parameters>(parameters)...);
}

}  // namespace

std::unique_ptr<ModbusContext> makeTcpContext(const std::string& ip, int port)
{
    errno = 0;
    return wrap<TcpContext>(modbus_new_tcp(ip.c_str(), port), ip, port);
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
