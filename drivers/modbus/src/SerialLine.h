// A serial device opened raw with the given line settings, read and written
// with timeouts. Used by the Modbus ASCII back end.
#pragma once

#include "platform/Interruption.h"

#include <string>

class SerialLine {
public:
    SerialLine(std::string device, int baud, char parity, int dataBits, int stopBits);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // 0, or -1 with errno (EINVAL for settings the line cannot take).
    int open();
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // The open device, or -1.
    int descriptor() const { return fd_; }
    // Discards input and output not yet transferred.
    int flush();
    // 0 when every byte was written within timeoutMs, else -1 with errno
    // (ECANCELED when `interruption` cut the wait short).
    int writeAll(const std::string& data, int timeoutMs, const Interruption& interruption);
    // 1 with the next byte in `c`, 0 when none came within timeoutMs, -1
    // with errno on a read error or ECANCELED when `interruption` cut the
    // wait short.
    int readByte(char& c, int timeoutMs, const Interruption& interruption);

private:
    int configure();

    std::string device_;
    int baud_;
    char parity_;
    int dataBits_;
    int stopBits_;
    int fd_ = -1;
    char buffer_[256];
    int bufferFill_ = 0;
    int bufferPos_ = 0;
};
