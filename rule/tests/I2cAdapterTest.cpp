// eeprom_open and the FRAM byte-range layer against an I2C adapter that
// lacks SMBus functions. No such adapter exists on a build machine, so this
// program answers the adapter's requests itself: it takes over ioctl for
// descriptors of one file (the FRAM device below GATEWAY_ROOT) and passes
// every other call on.
#include "rule/Fram.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>

extern "C" {
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
}

namespace {

// The simulated adapter: the file it answers for and the functions it
// reports. Like i2c-dev it accepts 7-bit device addresses only and
// answers ENOTTY to requests it does not know.
struct Adapter {
    dev_t device = 0;
    ino_t inode = 0;
    unsigned long functions = 0;
    long selectedAddress = -1;

    bool owns(int fd) const
    {
        struct stat st {};
        return inode != 0 && fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }
};
Adapter adapter;

int adapterRequest(unsigned long request, void* argument)
{
    switch (request) {
    case I2C_FUNCS:
        *static_cast<unsigned long*>(argument) = adapter.functions;
        return 0;
    case I2C_SLAVE: {
        const auto address = reinterpret_cast<long>(argument);
        if (address < 0 || address > 0x7F) {
            errno = EINVAL;
            return -1;
        }
        adapter.selectedAddress = address;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

}  // namespace

// Exported, so that it comes before the C library's for librule too.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (adapter.owns(fd))
        return adapterRequest(request, argument);
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, argument);
}

namespace {

constexpr unsigned long kAllFunctions = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE |
                                        I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA |
                                        I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA;

class I2cAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(setenv("GATEWAY_ROOT", root.path().c_str(), 1), 0);
        devicePath = root.write("dev/i2c-2", "");
        struct stat st {};
        ASSERT_EQ(stat(devicePath.c_str(), &st), 0);
        adapter = Adapter{st.st_dev, st.st_ino, kAllFunctions, -1};
    }
    void TearDown() override
    {
        adapter = Adapter{};
        unsetenv("GATEWAY_ROOT");
    }

    testsupport::TempDir root;
    std::string devicePath;
};

TEST_F(I2cAdapter, AFullAdapterOpensAndSelectsTheDevice)
{
    eeprom_record record{};
    ASSERT_EQ(eeprom_open(devicePath.c_str(), 0x50, EEPROM_TYPE_16BIT_ADDR, &record), 0);
    EXPECT_GT(record.fd, 0);
    EXPECT_EQ(record.addr, 0x50);
    EXPECT_EQ(adapter.selectedAddress, 0x50);
    eeprom_close(&record);
}

// The first missing function is named; the open fails with the reason that
// applies, the byte-range layer reports it, and the process goes on.
TEST_F(I2cAdapter, MissingFunctionsFailTheOpenWithTheirReason)
{
    const struct {
        unsigned long bit;
        const char* name;
    } functions[] = {
        {I2C_FUNC_SMBUS_QUICK, "I2C_FUNC_SMBUS_QUICK"},
        {I2C_FUNC_SMBUS_READ_BYTE_DATA, "I2C_FUNC_SMBUS_READ_BYTE_DATA"},
        {I2C_FUNC_SMBUS_WRITE_WORD_DATA, "I2C_FUNC_SMBUS_WRITE_WORD_DATA"},
        {I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_WRITE_WORD_DATA, "I2C_FUNC_SMBUS_QUICK"},
    };
    for (const auto& missing : functions) {
        SCOPED_TRACE(missing.name);
        adapter.functions = kAllFunctions & ~missing.bit;
        const std::string openLines =
            std::string("\nError: ") + missing.name + " function is required. The device is not opened.\n\n";

        eeprom_record record{};
        errno = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(eeprom_open(devicePath.c_str(), 0x50, EEPROM_TYPE_16BIT_ADDR, &record), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(record.fd, -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), openLines);

        unsigned char buffer[4] = {};
        errno = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fram_read(0x2400, buffer, sizeof buffer), -1);
        EXPECT_EQ(fram_write(0x2400, buffer, sizeof buffer), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  openLines + openLines + "Failed to open FRAM device: Operation not supported\n");
        EXPECT_EQ(adapter.selectedAddress, -1);
    }
}

// A device that opens as descriptor 0 is refused, with a reason of its own
// rather than whatever error came before.
TEST_F(I2cAdapter, DescriptorZeroIsRefusedWithItsReason)
{
    ::testing::internal::CaptureStderr();
    // Standard input moved aside (if open at all), so the device gets 0.
    const int savedInput = fcntl(0, F_DUPFD_CLOEXEC, 3);
    close(0);
    unsigned char byte = 0;
    errno = 0;
    const long written = fram_write(0x3000, &byte, 1);
    if (savedInput >= 0) {
        dup2(savedInput, 0);
        close(savedInput);
    }
    EXPECT_EQ(written, -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error eeprom_open: Bad file descriptor\nFailed to open FRAM device: Bad file descriptor\n");
}

}  // namespace
