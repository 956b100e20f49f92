// The FRAM store on I2C bus 2: a driver for I2C memories addressed like
// serial EEPROMs (one byte per SMBus transaction), a byte-range layer that
// opens the device for each call, and typed cells in fixed areas.
#pragma once

#include "rule/rule.h"

#include <duktape.h>

#include <cstdint>
#include <memory>

extern "C" {

// One opened memory device.
struct eeprom_record {
    const char* dev;  // device path (the caller's text)
    int addr;         // I2C device address
    int fd;           // open descriptor, -1 when closed
    int type;         // EEPROM_TYPE_8BIT_ADDR or EEPROM_TYPE_16BIT_ADDR
};

enum { EEPROM_TYPE_8BIT_ADDR = 1, EEPROM_TYPE_16BIT_ADDR = 2 };

RULE_API int eeprom_init();
RULE_API int eeprom_fini();
// Opens `path`, checks that the adapter offers the SMBus functions the
// driver uses and selects device `address`; 0, or -1 after a message on
// standard error with errno set to the reason (EOPNOTSUPP for an adapter
// that lacks a function).
RULE_API int eeprom_open(const char* path, int address, int type, struct eeprom_record* record);
RULE_API int eeprom_close(struct eeprom_record* record);
// The byte at the device's address pointer, or a negative error.
RULE_API int eeprom_read_current_byte(struct eeprom_record* record);
// The byte at `memoryAddress` (0 to 255), or a negative error.
RULE_API int eeprom_read_byte(struct eeprom_record* record, unsigned short memoryAddress);
// 0, or a negative error.
RULE_API int eeprom_write_byte(struct eeprom_record* record, unsigned short memoryAddress, unsigned char data);
// 0 once the device acknowledges a probe, -1 after `maxTries` probes.
RULE_API int eeprom_wait_ready(struct eeprom_record* record, int maxTries);

// The rule script's FRAM functions on the FRAM device.
RULE_API void register_fram_functions(duk_context* ctx);

RULE_API duk_ret_t duk_read_int_from_fram(duk_context* ctx);
RULE_API duk_ret_t duk_write_int_to_fram(duk_context* ctx);
RULE_API duk_ret_t duk_read_float_from_fram(duk_context* ctx);
RULE_API duk_ret_t duk_write_float_to_fram(duk_context* ctx);
RULE_API duk_ret_t duk_read_double_from_fram(duk_context* ctx);
RULE_API duk_ret_t duk_write_double_to_fram(duk_context* ctx);
RULE_API duk_ret_t duk_read_byte_from_fram(duk_context* ctx);
RULE_API duk_ret_t duk_write_byte_to_fram(duk_context* ctx);
RULE_API duk_ret_t duk_read_short_from_fram(duk_context* ctx);
RULE_API duk_ret_t duk_write_short_to_fram(duk_context* ctx);
RULE_API duk_ret_t duk_read_longlong_from_fram(duk_context* ctx);
RULE_API duk_ret_t duk_write_longlong_to_fram(duk_context* ctx);
RULE_API duk_ret_t duk_read_string_from_fram(duk_context* ctx);
RULE_API duk_ret_t duk_write_string_to_fram(duk_context* ctx);
}

namespace rule {

// The SMBus transfers the memory driver uses, addressed to the selected
// device. Each returns a non-negative result or a negative errno value.
class RULE_API SmbusPort {
public:
    virtual ~SmbusPort();
    virtual int writeQuick(std::uint8_t bit) = 0;
    virtual int readByte() = 0;
    virtual int writeByte(std::uint8_t value) = 0;
    virtual int writeByteData(std::uint8_t command, std::uint8_t value) = 0;
    virtual int writeWordData(std::uint8_t command, std::uint16_t value) = 0;
};

// Random reads, byte writes and ready polling of one memory of `type`
// (EEPROM_TYPE_8BIT_ADDR or EEPROM_TYPE_16BIT_ADDR) on `port`.
class RULE_API EepromDriver {
public:
    EepromDriver(SmbusPort& port, int type) : port_(port), type_(type) {}

    int readCurrentByte();
    int readByte(std::uint16_t memoryAddress);
    int writeByte(std::uint16_t memoryAddress, std::uint8_t data);
    int waitReady(int maxTries);

private:
    int setAddressPointer(std::uint16_t memoryAddress);

    SmbusPort& port_;
    int type_;
};

// Where the FRAM is: each open gives a port to the memory, or null (after
// a message on standard error, with errno set to the reason) when the
// device cannot be opened.
class RULE_API FramBus {
public:
    virtual ~FramBus();
    virtual std::unique_ptr<SmbusPort> open() = 0;
};

// The FRAM device "/dev/i2c-2", I2C address 0x50, 16-bit memory addresses.
RULE_API FramBus& framDevice();

// The byte-range layer on `bus`: count bytes from or to memory address
// (address + k) modulo 65536. Returns count, or -1 when the device cannot
// be opened or a byte fails (bytes moved before it stay moved).
RULE_API long framRead(FramBus& bus, long address, void* buffer, unsigned long count);
RULE_API long framWrite(FramBus& bus, long address, const void* data, unsigned long count);

// Installs the script's FRAM functions working on `bus`, which must
// outlive the heap's use of them.
RULE_API void registerFramFunctions(duk_context* ctx, FramBus& bus);

}  // namespace rule

// The byte-range layer on the FRAM device.
RULE_API long fram_read(long address, void* buffer, unsigned long count);
RULE_API long fram_write(long address, const void* data, unsigned long count);
RULE_API int fram_init();
RULE_API int fram_fini();

// Typed cells: cell `index` of its area. Reads give the value (0 when the
// cell cannot be read); writes give the bytes written, or -1 when the
// device fails or the cell lies outside its area.
RULE_API int read_int_from_fram(int index);
RULE_API long write_int_to_fram(int index, int value);
RULE_API float read_float_from_fram(int index);
RULE_API long write_float_to_fram(int index, float value);
RULE_API double read_double_from_fram(int index);
RULE_API long write_double_to_fram(int index, double value);
RULE_API unsigned char read_byte_from_fram(int index);
RULE_API long write_byte_to_fram(int index, unsigned char value);
RULE_API short read_short_from_fram(int index);
RULE_API long write_short_to_fram(int index, short value);
RULE_API long long read_longlong_from_fram(int index);
RULE_API long write_longlong_to_fram(int index, long long value);
// `length` bytes of string slot `index` (at 0x4000 + index * length).
RULE_API long read_string_from_fram(int index, char* buffer, unsigned long length);
RULE_API long write_string_to_fram(int index, const char* text, unsigned long length);
