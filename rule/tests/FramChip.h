// An in-memory FRAM with 16-bit memory addresses that answers the SMBus
// transfers the memory driver sends, as the chip does: an address write
// (command = high byte, data = low byte) moves its address pointer, a
// read returns the byte under the pointer and advances it, a word write
// carries the address low byte and then the data byte. Every transfer is
// logged as the bytes the bus sees.
#pragma once

#include "rule/Fram.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

class FramChip : public rule::FramBus {
public:
    std::array<unsigned char, 0x10000> memory{};
    std::vector<std::string> log;
    int opens = 0;
    int closes = 0;
    bool openFails = false;
    // Transfers still answered before every further one fails (-1: never).
    int transfersBeforeFailure = -1;
    // Ready probes still left unacknowledged.
    int busyProbes = 0;

    std::unique_ptr<rule::SmbusPort> open() override
    {
        if (openFails) {
            errno = ENODEV;
            return nullptr;
        }
        ++opens;
        return std::make_unique<Port>(*this);
    }

private:
    class Port : public rule::SmbusPort {
    public:
        explicit Port(FramChip& chip) : chip_(chip) {}
        ~Port() override { ++chip_.closes; }

        int writeQuick(std::uint8_t bit) override
        {
            chip_.record("Q", {bit});
            if (chip_.busyProbes > 0) {
                --chip_.busyProbes;
                return -EIO;
            }
            return 0;
        }
        int readByte() override
        {
            if (!chip_.record("R", {}))
                return -EIO;
            return chip_.memory[chip_.pointer_++ & 0xFFFF];
        }
        int writeByte(std::uint8_t value) override
        {
            if (!chip_.record("W", {value}))
                return -EIO;
            chip_.pointer_ = value;
            return 0;
        }
        int writeByteData(std::uint8_t command, std::uint8_t value) override
        {
            if (!chip_.record("W", {command, value}))
                return -EIO;
            chip_.pointer_ = static_cast<unsigned>(command << 8 | value);
            return 0;
        }
        int writeWordData(std::uint8_t command, std::uint16_t value) override
        {
            auto low = static_cast<std::uint8_t>(value & 0xFF);
            auto high = static_cast<std::uint8_t>(value >> 8);
            if (!chip_.record("W", {command, low, high}))
                return -EIO;
            unsigned address = static_cast<unsigned>(command << 8 | low);
            chip_.memory[address] = high;
            chip_.pointer_ = (address + 1) & 0xFFFF;
            return 0;
        }

    private:
        FramChip& chip_;
    };

    // Logs one transfer; false when it fails.
    bool record(const char* kind, std::vector<std::uint8_t> bytes)
    {
        std::string entry = kind;
        for (std::uint8_t b : bytes) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", b);
            entry += hex;
        }
        log.push_back(entry);
        if (transfersBeforeFailure == 0)
            return false;
        if (transfersBeforeFailure > 0)
            --transfersBeforeFailure;
        return true;
    }

    unsigned pointer_ = 0;
};
