// The memory driver: one byte per SMBus transaction through libi2c on the
// Linux i2c-dev interface.
#include "rule/Fram.h"

#include <platform/HostPath.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <i2c/smbus.h>
#include <linux/i2c-dev.h>
}

namespace rule {

SmbusPort::~SmbusPort() = default;
FramBus::~FramBus() = default;

namespace {

// Every address or data write is followed by this pause, failed or not.
void pauseAfterWrite()
{
    usleep(10);
}

int reportFailure(const char* what, int result)
{
    std::fprintf(stderr, "Error %s: %s\n", what, std::strerror(-result));
    return result;
}

// SMBus transfers on an open i2c-dev descriptor.
class I2cDevPort : public SmbusPort {
public:
    explicit I2cDevPort(int fd) : fd_(fd) {}

    int writeQuick(std::uint8_t bit) override { return i2c_smbus_write_quick(fd_, bit); }
    int readByte() override { return i2c_smbus_read_byte(fd_); }
    int writeByte(std::uint8_t value) override { return i2c_smbus_write_byte(fd_, value); }
    int writeByteData(std::uint8_t command, std::uint8_t value) override
    {
        return i2c_smbus_write_byte_data(fd_, command, value);
    }
    int writeWordData(std::uint8_t command, std::uint16_t value) override
    {
        return i2c_smbus_write_word_data(fd_, command, value);
    }

private:
    int fd_;
};

}  // namespace

int EepromDriver::setAddressPointer(std::uint16_t memoryAddress)
{
    int result;
    if (type_ == EEPROM_TYPE_16BIT_ADDR) {
        // The bus sees the address high byte, then the low byte.
        result = port_.writeByteData(static_cast<std::uint8_t>(memoryAddress >> 8),
                                     static_cast<std::uint8_t>(memoryAddress & 0xFF));
        pauseAfterWrite();
        return result < 0 ? reportFailure("i2c_write_2b", result) : result;
    }
    if (type_ == EEPROM_TYPE_8BIT_ADDR) {
        result = port_.writeByte(static_cast<std::uint8_t>(memoryAddress & 0xFF));
        pauseAfterWrite();
        return result < 0 ? reportFailure("i2c_write_1b", result) : result;
    }
    std::fputs("ERR: unknown eeprom type\n", stderr);
    return -1;
}

int EepromDriver::readCurrentByte()
{
    return port_.readByte();
}

int EepromDriver::readByte(std::uint16_t memoryAddress)
{
    int result = setAddressPointer(memoryAddress);
    return result < 0 ? result : port_.readByte();
}

int EepromDriver::writeByte(std::uint16_t memoryAddress, std::uint8_t data)
{
    int result;
    if (type_ == EEPROM_TYPE_16BIT_ADDR) {
        // Address high byte as the command, then the word's low byte (the
        // address low byte) and high byte (the data).
        result = port_.writeWordData(static_cast<std::uint8_t>(memoryAddress >> 8),
                                     static_cast<std::uint16_t>(data << 8 | (memoryAddress & 0xFF)));
        pauseAfterWrite();
        return result < 0 ? reportFailure("i2c_write_3b", result) : 0;
    }
    if (type_ == EEPROM_TYPE_8BIT_ADDR) {
        result = port_.writeByteData(static_cast<std::uint8_t>(memoryAddress & 0xFF), data);
        pauseAfterWrite();
        return result < 0 ? reportFailure("i2c_write_2b", result) : 0;
    }
    std::fputs("ERR: unknown eeprom type\n", stderr);
    return -1;
}

int EepromDriver::waitReady(int maxTries)
{
    for (int i = 0; i < maxTries; ++i) {
        if (port_.writeQuick(0) >= 0)
            return 0;
        usleep(1000);
    }
    return -1;
}

namespace {

// The FRAM device, opened for one byte-range call and closed with this
// object.
class FramPort : public I2cDevPort {
public:
    FramPort(std::string path, const eeprom_record& record)
        : I2cDevPort(record.fd), path_(std::move(path)), record_(record)
    {
        record_.dev = path_.c_str();
    }
    ~FramPort() override { eeprom_close(&record_); }

private:
    std::string path_;
    eeprom_record record_;
};

class I2cFramBus : public FramBus {
public:
    std::unique_ptr<SmbusPort> open() override
    {
        std::string path = platform::hostPath("/dev/i2c-2");
        eeprom_record record;
        if (eeprom_open(path.c_str(), 0x50, EEPROM_TYPE_16BIT_ADDR, &record) != 0)
            return nullptr;
        return std::make_unique<FramPort>(std::move(path), record);
    }
};

}  // namespace

FramBus& framDevice()
{
    static I2cFramBus bus;
    return bus;
}

}  // namespace rule

namespace {

// The SMBus functions the driver uses, with the names its messages show.
struct RequiredFunction {
    unsigned long bit;
    const char* name;
};
const RequiredFunction kRequiredFunctions[] = {
    {I2C_FUNC_SMBUS_QUICK, "I2C_FUNC_SMBUS_QUICK"},
    {I2C_FUNC_SMBUS_READ_BYTE, "I2C_FUNC_SMBUS_READ_BYTE"},
    {I2C_FUNC_SMBUS_WRITE_BYTE, "I2C_FUNC_SMBUS_WRITE_BYTE"},
    {I2C_FUNC_SMBUS_READ_BYTE_DATA, "I2C_FUNC_SMBUS_READ_BYTE_DATA"},
    {I2C_FUNC_SMBUS_WRITE_BYTE_DATA, "I2C_FUNC_SMBUS_WRITE_BYTE_DATA"},
    {I2C_FUNC_SMBUS_READ_WORD_DATA, "I2C_FUNC_SMBUS_READ_WORD_DATA"},
    {I2C_FUNC_SMBUS_WRITE_WORD_DATA, "I2C_FUNC_SMBUS_WRITE_WORD_DATA"},
};

// Prints the error of the failed step, keeping errno for the caller.
int openFailed(int fd)
{
    int error = errno;
    std::fprintf(stderr, "Error eeprom_open: %s\n", std::strerror(error));
    if (fd >= 0)
        close(fd);
    errno = error;
    return -1;
}

}  // namespace

int eeprom_init()
{
    return 0;
}

int eeprom_fini()
{
    return 0;
}

int eeprom_open(const char* path, int address, int type, eeprom_record* record)
{
    *record = eeprom_record{nullptr, 0, -1, 0};
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd == 0)
        errno = EBADF;  // standard input is never taken for the device
    if (fd <= 0)
        return openFailed(fd);
    unsigned long functions = 0;
    if (ioctl(fd, I2C_FUNCS, &functions) < 0)
        return openFailed(fd);
    // An adapter without one of these cannot serve the memory: the open
    // fails and the rest of the process goes on.
    for (const RequiredFunction& required : kRequiredFunctions) {
        if ((functions & required.bit) == 0) {
            std::fprintf(stderr, "\nError: %s function is required. The device is not opened.\n\n",
                         required.name);
            close(fd);
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    ioctl(fd, I2C_SLAVE, address);
    *record = eeprom_record{path, address, fd, type};
    return 0;
}

int eeprom_close(eeprom_record* record)
{
    close(record->fd);
    record->dev = nullptr;
    record->type = 0;
    record->fd = -1;
    return 0;
}

int eeprom_read_current_byte(eeprom_record* record)
{
    rule::I2cDevPort port(record->fd);
    return rule::EepromDriver(port, record->type).readCurrentByte();
}

int eeprom_read_byte(eeprom_record* record, unsigned short memoryAddress)
{
    rule::I2cDevPort port(record->fd);
    return rule::EepromDriver(port, record->type).readByte(memoryAddress);
}

int eeprom_write_byte(eeprom_record* record, unsigned short memoryAddress, unsigned char data)
{
    rule::I2cDevPort port(record->fd);
    return rule::EepromDriver(port, record->type).writeByte(memoryAddress, data);
}

int eeprom_wait_ready(eeprom_record* record, int maxTries)
{
    rule::I2cDevPort port(record->fd);
    return rule::EepromDriver(port, record->type).waitReady(maxTries);
}
