// Our Modbus ASCII back end on a pty, against a scripted slave: framing,
// LRC, and the libmodbus error numbers it reports for every kind of bad
// answer.
#include "ModbusTestSupport.h"
#include "modbuscommon/AsciiFrame.h"
#include "modbuscommon/ModbusContext.h"
#include "testsupport/PtyPair.h"
#include "testsupport/ScriptedPeer.h"

#include <modbus/modbus.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

using mbtest::Bytes;
using testsupport::PeerReply;

namespace {

// The first test pins the encoder to a literal frame, so the later tests can build answers and
// expected requests with it.
std::string ascii(const Bytes& adu)
{
    return modbusascii::encodeFrame(adu);
}

}  // namespace

TEST(ModbusAsciiFrame, EncodesWithLrcAndDecodesOnlyWholeCheckedFrames)
{
    // Slave 1, read holding registers 10..11: LRC = -(1+3+0+10+0+2) = 0xF0.
    EXPECT_EQ(ascii({1, 3, 0, 10, 0, 2}), ":0103000A0002F0\r\n");

    Bytes adu;
    // decodeFrame() takes the text between the colon and the CR LF, and hands back the bytes
    // without the LRC.
    EXPECT_EQ(modbusascii::decodeFrame("0103000A0002F0", adu), 0);
    EXPECT_EQ(adu, (Bytes{1, 3, 0, 10, 0, 2}));
    EXPECT_EQ(modbusascii::decodeFrame("0103000a0002f0", adu), 0);  // lower case is hex too
    // In turn: a wrong LRC, an odd number of digits, a letter that is not hex, a frame whose LRC
    // is right but which has no function code, an empty one, and a space in place of a digit.
    for (const char* bad : {"0103000A0002F1", "0103000A0002F", "01G3000A0002F0", "01FF", "", "0103 00A0002F0"})
        EXPECT_EQ(modbusascii::decodeFrame(bad, adu), EMBBADCRC) << '"' << bad << '"';
}

TEST(ModbusAsciiBackEnd, AnswersAndFaultsGiveLibmodbusResults)
{
    // The good answer's bytes add up to 0x11C, so its LRC is -0x1C = 0xE4. The bad LRC case
    // carries 00 instead, while the case without CR has the right E4 and fails for its line end
    // alone. Exceptions 2, 9 and 20 cover a code with a libmodbus name, one below
    // MODBUS_EXCEPTION_MAX without a name, and one beyond the limit.
    struct Case {
        const char* what;
        std::string answer;  // to a read of 2 holding registers from slave 1
        int error;           // 0: success with registers 0x1234, 0x5678
    } cases[] = {
        {"good", ascii({1, 3, 4, 0x12, 0x34, 0x56, 0x78}), 0},
        {"noise before the frame", "\x01\xFFzz" + ascii({1, 3, 4, 0x12, 0x34, 0x56, 0x78}), 0},
        {"restarted frame", ":0103" + ascii({1, 3, 4, 0x12, 0x34, 0x56, 0x78}), 0},
        {"bad LRC", ":0103041234567800\r\n", EMBBADCRC},
        {"not hexadecimal", ":01030412345Z78E4\r\n", EMBBADCRC},
        {"LF without CR", ":01030412345678E4\n", EMBBADCRC},
        {"other slave", ascii({2, 3, 4, 0x12, 0x34, 0x56, 0x78}), EMBBADSLAVE},
        {"other function", ascii({1, 4, 4, 0x12, 0x34, 0x56, 0x78}), EMBBADDATA},
        {"short answer", ascii({1, 3, 2, 0x12, 0x34}), EMBBADDATA},
        {"exception 2", ascii({1, 0x83, 2}), EMBXILADD},
        {"exception 9", ascii({1, 0x83, 9}), MODBUS_ENOBASE + 9},
        {"exception 20", ascii({1, 0x83, 20}), EMBBADEXC},
        {"no answer", "", ETIMEDOUT},
        {"truncated", ":0103041234", ETIMEDOUT},
        {"endless line", ":" + std::string(700, '0'), EMBBADDATA},
    };
    testsupport::PtyPair pty;
    std::mutex mutex;  // the slave answers on its own thread
    std::string answer;
    std::string request;
    testsupport::ScriptedPeer slave(pty.second(), [&](const std::string& r) {
        std::lock_guard<std::mutex> lock(mutex);
        request = r;
        return PeerReply{answer};
    });
    auto context = makeAsciiContext(pty.first(), 9600, 'N', 8, 1);
    ASSERT_EQ(context->connect(), 0);
    ASSERT_EQ(context->setSlave(1), 0);
    // 300 ms is what the cases ending in ETIMEDOUT have to wait for, so it also sets how long the
    // test runs.
    ASSERT_EQ(context->setResponseTimeout(0, 300000), 0);
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = c.answer;
            // Cleared so that a request kept from the previous case cannot satisfy the check
            // below.
            request.clear();
        }
        // Input left over from the previous case's answer must not be read as the start of this
        // one.
        context->flush();
        uint16_t registers[2] = {};
        errno = 0;
        int rc = context->readRegisters(10, 2, registers);
        // Copied at once, since the lock and the expectations that follow may change errno.
        int error = errno;
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(request, ascii({1, 3, 0, 10, 0, 2})) << c.what;
        }
        if (c.error == 0) {
            EXPECT_EQ(rc, 2) << c.what;
            EXPECT_EQ(registers[0], 0x1234) << c.what;
            EXPECT_EQ(registers[1], 0x5678) << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(error, c.error) << c.what << ": " << modbus_strerror(error);
        }
    }
}

// The slave here decodes each request and answers by its function code, so a wrongly packed
// request shows up as a failed call.
TEST(ModbusAsciiBackEnd, WritesAndBitReadsCheckTheirAnswers)
{
    testsupport::PtyPair pty;
    testsupport::ScriptedPeer slave(pty.second(), [](const std::string& r) {
        Bytes adu;
        // Strips the leading colon and the closing CR LF: three characters in all, hence size() -
        // 3 from position 1.
        if (modbusascii::decodeFrame(r.substr(1, r.size() - 3), adu) != 0)
            return PeerReply{};
        switch (adu[1]) {
        case MODBUS_FC_READ_COILS:
            return PeerReply{ascii({1, 1, 2, 0b00000101, 0b1})};  // 9 bits: 1 0 1 0 0 0 0 0 1
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return PeerReply{r};  // echo
        // adu[6] is the byte count, after unit, function, two address bytes and two count bytes;
        // the packed coils start at adu[7]. Any mismatch is answered with exception 3 under 0x8F,
        // that is 15 | 0x80, which makes writeBits() return -1.
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            // Coils 3..11 as sent: 1 0 1 0 0 0 0 0 | 1.
            if (adu[6] != 2 || adu[7] != 0b00000101 || adu[8] != 0b1)
                return PeerReply{ascii({1, 0x8F, 3})};
            [[fallthrough]];
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            // The first six bytes are unit, function, address and count, the whole echo that both
            // multiple writes expect.
            return PeerReply{ascii(Bytes(adu.begin(), adu.begin() + 6))};
        default:
            return PeerReply{ascii({1, static_cast<uint8_t>(adu[1] | 0x80), 1})};
        }
    });
    auto context = makeAsciiContext(pty.first(), 9600, 'N', 8, 1);
    ASSERT_EQ(context->connect(), 0);
    context->setSlave(1);
    uint8_t bits[9] = {};
    // The 9 bits read here are also the source for writeBits() below, which is why the slave
    // expects the same pattern back.
    ASSERT_EQ(context->readBits(0, 9, bits), 9);
    EXPECT_EQ(std::vector<int>(bits, bits + 9), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(context->writeBit(3, 1), 1);
    EXPECT_EQ(context->writeRegister(3, 0xBEEF), 1);
    const uint16_t words[2] = {1, 2};
    EXPECT_EQ(context->writeRegisters(3, 2, words), 2);
    EXPECT_EQ(context->writeBits(3, 9, bits), 9);
    // Function 2 is not among the slave's cases, so it gets exception 1.
    EXPECT_EQ(context->readInputBits(0, 1, bits), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    // Requests the protocol cannot carry are refused before sending.
    uint16_t many[126];
    // One more than the 125 registers a single read may ask for.
    EXPECT_EQ(context->readRegisters(0, 126, many), -1);
    EXPECT_EQ(errno, EMBMDATA);
    // Four writes and two bit reads reached the slave. A seventh request would mean that the
    // oversized read had been sent.
    EXPECT_EQ(slave.requests(), 6);
}

// Unusable settings come to light in connect(), not when the context is made: an empty device
// name, an unknown parity letter and a baud rate of 0 each give EINVAL.
TEST(ModbusAsciiBackEnd, RefusesWhatLibmodbusRefusesForRtu)
{
    struct Case {
        const char* device;
        int baud;
        char parity;
    } cases[] = {{"", 9600, 'N'}, {"/dev/null", 9600, 'X'}, {"/dev/null", 0, 'N'}};
    for (const Case& c : cases) {
        auto context = makeAsciiContext(c.device, c.baud, c.parity, 8, 1);
        EXPECT_EQ(context->connect(), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    auto unopened = makeAsciiContext("/nonexistent/tty", 9600, 'N', 8, 1);
    EXPECT_EQ(unopened->connect(), -1);
    EXPECT_EQ(errno, ENOENT);
    uint16_t r;
    // Without an open device a request fails at once with EBADF instead of waiting for an answer.
    EXPECT_EQ(unopened->readRegisters(0, 1, &r), -1);
    EXPECT_EQ(errno, EBADF);
    // A timeout of zero is refused, and so is slave 248, since Modbus unit addresses end at 247.
    EXPECT_EQ(unopened->setResponseTimeout(0, 0), -1);
    EXPECT_EQ(unopened->setSlave(248), -1);
}
