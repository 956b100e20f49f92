// Modbus ASCII master back end: the requests of the other contexts, framed
// as ASCII on a serial line, with libmodbus's error numbers so the error
// policy treats ASCII like RTU.
#include "PduContext.h"
#include "SerialLine.h"
#include "SerialRequests.h"
#include "modbuscommon/AsciiFrame.h"

#include <modbus/modbus.h>

#include <cerrno>

namespace {

// Highest unit address of a serial line (248 to 255 are reserved).
constexpr int kMaxSerialSlave = 247;

class AsciiRequests : public PduContext {
public:
    AsciiRequests(const std::string& device, int baud, char parity, int dataBits, int stopBits)
        : line_(device, baud, parity, dataBits, stopBits)
    {
    }

    int connect() override { return line_.open(); }
    void close() override { line_.close(); }
    int flush() override { return line_.flush(); }

    int setSlave(int slave) override
    {
        if (slave < 0 || slave > kMaxSerialSlave)
            return fail(EINVAL);
        selectUnit(slave);
        return 0;
    }

    int setResponseTimeout(uint32_t seconds, uint32_t microseconds) override
    {
        if ((seconds == 0 && microseconds == 0) || microseconds > 999999)
            return fail(EINVAL);
        responseTimeoutMs_ = timeoutMs(seconds, microseconds);
        return 0;
    }

protected:
    int descriptor() const { return line_.descriptor(); }

private:
    int exchange(const Bytes& adu, Bytes& received) override
    {
        if (!line_.isOpen())
            return fail(EBADF);
        if (line_.writeAll(modbusascii::encodeFrame(adu), responseTimeoutMs_, interruption()) < 0)
            return -1;
        std::string body;
        if (receiveBody(body) < 0)
            return -1;
        if (int error = modbusascii::decodeFrame(body, received))
            return fail(error);
        return 0;
    }

    // The characters of one frame between ':' and CR LF. Characters before
    // ':' are noise and skipped; a ':' inside a frame starts it again. The
    // first character may take the response timeout, each further one the
    // byte timeout; a line that never ends a frame gives up after as many
    // characters as two of the longest frames.
    int receiveBody(std::string& body)
    {
        constexpr size_t kMaxChars = 2 * (modbusascii::kMaxBodyChars + 3);
        bool started = false;
        for (size_t received = 0; received < kMaxChars; ++received) {
            char c = 0;
            int rc = line_.readByte(c, received == 0 ? responseTimeoutMs_ : kByteTimeoutMs, interruption());
            if (rc == 0)
                return fail(ETIMEDOUT);
            if (rc < 0)
                return -1;
            if (c == ':') {
                started = true;
                body.clear();
            } else if (!started) {
                continue;
            } else if (c == '\n') {
                if (body.empty() || body.back() != '\r')
                    return fail(EMBBADCRC);
                body.pop_back();
                return 0;
            } else if (body.size() > modbusascii::kMaxBodyChars) {
                return fail(EMBBADDATA);
            } else {
                body += c;
            }
        }
        return fail(EMBBADDATA);
    }

    SerialLine line_;
    int responseTimeoutMs_ = 500;
};

using AsciiContext = SerialRequests<AsciiRequests>;

}  // namespace

std::unique_ptr<ModbusContext> makeAsciiContext(const std::string& device, int baud, char parity, int dataBits,
                                                int stopBits)
{
    // The same parameters libmodbus refuses for an RTU context.
    if (device.empty() || baud == 0 || (parity != 'N' && parity != 'E' && parity != 'O'))
        return makeUnavailableContext(EINVAL);
    return std::make_unique<AsciiContext>(device, baud, parity, dataBits, stopBits);
}
