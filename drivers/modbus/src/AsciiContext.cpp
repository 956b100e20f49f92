// Modbus ASCII master back end: the requests of the other contexts, framed
// as ASCII on a serial line, with libmodbus's error numbers so the error
// policy treats ASCII like RTU.
#include "SerialLine.h"
#include "modbuscommon/AsciiFrame.h"
#include "modbuscommon/ModbusContext.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// libmodbus's default time allowed between two bytes of one answer.
constexpr int kByteTimeoutMs = 500;
// Highest unit address of a serial line (248 to 255 are reserved).
constexpr int kMaxSerialSlave = 247;

using Bytes = std::vector<uint8_t>;

int fail(int error)
{
    errno = error;
    return -1;
}

void putWord(Bytes& pdu, int value)
{
    pdu.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    pdu.push_back(static_cast<uint8_t>(value & 0xFF));
}

int word(const Bytes& pdu, size_t at)
{
    return pdu[at] << 8 | pdu[at + 1];
}

class AsciiContext : public ModbusContext {
public:
    AsciiContext(const std::string& device, int baud, char parity, int dataBits, int stopBits)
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
        slave_ = slave;
        return 0;
    }

    int setResponseTimeout(uint32_t seconds, uint32_t microseconds) override
    {
        if ((seconds == 0 && microseconds == 0) || microseconds > 999999)
            return fail(EINVAL);
        responseTimeoutMs_ = static_cast<int>(seconds * 1000 + (microseconds + 999) / 1000);
        return 0;
    }

    int readBits(int address, int count, uint8_t* dest) override
    {
        return readBitsOf(MODBUS_FC_READ_COILS, address, count, dest);
    }
    int readInputBits(int address, int count, uint8_t* dest) override
    {
        return readBitsOf(MODBUS_FC_READ_DISCRETE_INPUTS, address, count, dest);
    }
    int readRegisters(int address, int count, uint16_t* dest) override
    {
        return readRegistersOf(MODBUS_FC_READ_HOLDING_REGISTERS, address, count, dest);
    }
    int readInputRegisters(int address, int count, uint16_t* dest) override
    {
        return readRegistersOf(MODBUS_FC_READ_INPUT_REGISTERS, address, count, dest);
    }

    int writeBit(int address, int status) override
    {
        return writeSingle(MODBUS_FC_WRITE_SINGLE_COIL, address, status ? 0xFF00 : 0);
    }
    int writeRegister(int address, uint16_t value) override
    {
        return writeSingle(MODBUS_FC_WRITE_SINGLE_REGISTER, address, value);
    }

    int writeBits(int address, int count, const uint8_t* src) override
    {
        if (count < 1 || count > MODBUS_MAX_WRITE_BITS)
            return fail(EMBMDATA);
        Bytes pdu{MODBUS_FC_WRITE_MULTIPLE_COILS};
        putWord(pdu, address);
        putWord(pdu, count);
        pdu.push_back(static_cast<uint8_t>((count + 7) / 8));
        for (int i = 0; i < count; i += 8) {
            uint8_t packed = 0;
            for (int bit = 0; bit < 8 && i + bit < count; ++bit)
                packed |= static_cast<uint8_t>((src[i + bit] ? 1 : 0) << bit);
            pdu.push_back(packed);
        }
        return writeMultiple(pdu, count);
    }

    int writeRegisters(int address, int count, const uint16_t* src) override
    {
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS)
            return fail(EMBMDATA);
        Bytes pdu{MODBUS_FC_WRITE_MULTIPLE_REGISTERS};
        putWord(pdu, address);
        putWord(pdu, count);
        pdu.push_back(static_cast<uint8_t>(count * 2));
        for (int i = 0; i < count; ++i)
            putWord(pdu, src[i]);
        return writeMultiple(pdu, count);
    }

private:
    int readBitsOf(uint8_t function, int address, int count, uint8_t* dest)
    {
        if (count < 1 || count > MODBUS_MAX_READ_BITS)
            return fail(EMBMDATA);
        Bytes answer;
        size_t bytes = static_cast<size_t>((count + 7) / 8);
        if (transact(readRequest(function, address, count), answer) < 0)
            return -1;
        if (answer.size() != 2 + bytes || answer[1] != bytes)
            return fail(EMBBADDATA);
        for (int i = 0; i < count; ++i)
            dest[i] = (answer[2 + i / 8] >> (i % 8)) & 1;
        return count;
    }

    int readRegistersOf(uint8_t function, int address, int count, uint16_t* dest)
    {
        if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
            return fail(EMBMDATA);
        Bytes answer;
        size_t bytes = static_cast<size_t>(count) * 2;
        if (transact(readRequest(function, address, count), answer) < 0)
            return -1;
        if (answer.size() != 2 + bytes || answer[1] != bytes)
            return fail(EMBBADDATA);
        for (int i = 0; i < count; ++i)
            dest[i] = static_cast<uint16_t>(word(answer, 2 + 2 * static_cast<size_t>(i)));
        return count;
    }

    static Bytes readRequest(uint8_t function, int address, int count)
    {
        Bytes pdu{function};
        putWord(pdu, address);
        putWord(pdu, count);
        return pdu;
    }

    // Functions 5 and 6 answer with an echo of the request.
    int writeSingle(uint8_t function, int address, int value)
    {
        Bytes pdu{function};
        putWord(pdu, address);
        putWord(pdu, value);
        Bytes answer;
        if (transact(pdu, answer) < 0)
            return -1;
        if (answer != pdu)
            return fail(EMBBADDATA);
        return 1;
    }

    // Functions 15 and 16 answer with the address and the count.
    int writeMultiple(const Bytes& pdu, int count)
    {
        Bytes answer;
        if (transact(pdu, answer) < 0)
            return -1;
        if (answer.size() != 5 || !std::equal(answer.begin(), answer.end(), pdu.begin()))
            return fail(EMBBADDATA);
        return count;
    }

    // Sends `pdu` to the selected slave and receives the answer's PDU.
    int transact(const Bytes& pdu, Bytes& answer)
    {
        if (!line_.isOpen())
            return fail(EBADF);
        // Whatever the line holds now is the late answer of an earlier
        // request: ASCII frames carry no request id to tell it apart.
        line_.flush();
        Bytes adu(pdu.size() + 1);
        adu[0] = static_cast<uint8_t>(slave_);
        std::copy(pdu.begin(), pdu.end(), adu.begin() + 1);
        if (line_.writeAll(modbusascii::encodeFrame(adu), responseTimeoutMs_) < 0)
            return -1;
        std::string body;
        if (receiveBody(body) < 0)
            return -1;
        Bytes received;
        if (int error = modbusascii::decodeFrame(body, received))
            return fail(error);
        if (received[0] != adu[0])
            return fail(EMBBADSLAVE);
        if (received[1] == (pdu[0] | 0x80)) {
            if (received.size() != 3)
                return fail(EMBBADDATA);
            int code = received[2];
            return fail(code > 0 && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC);
        }
        if (received[1] != pdu[0])
            return fail(EMBBADDATA);
        answer.assign(received.begin() + 1, received.end());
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
            int rc = line_.readByte(c, received == 0 ? responseTimeoutMs_ : kByteTimeoutMs);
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
    int slave_ = 0;
    int responseTimeoutMs_ = 500;
};

}  // namespace

std::unique_ptr<ModbusContext> makeAsciiContext(const std::string& device, int baud, char parity, int dataBits,
                                                int stopBits)
{
    // The same parameters libmodbus refuses for an RTU context.
    if (device.empty() || baud == 0 || (parity != 'N' && parity != 'E' && parity != 'O'))
        return makeUnavailableContext(EINVAL);
    return std::make_unique<AsciiContext>(device, baud, parity, dataBits, stopBits);
}
