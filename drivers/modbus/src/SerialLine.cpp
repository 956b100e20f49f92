/*
 * Opens a serial device in non-blocking mode with raw settings, and bridges the gaps in reading
 * and writing with waits that have a timeout and can be interrupted. Input is read in blocks into
 * buffer_ and handed out byte by byte, so received bytes can sit both in the kernel and in this
 * object. open() must succeed before any transfer; without a descriptor the transfers fail with
 * EBADF.
 */
#include "SerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Only the listed rates match exactly; for any other, such as 0, speed stays unset and the caller
// must not use it.
bool baudConstant(int baud, speed_t& speed)
{
    static const struct {
        int baud;
        speed_t speed;
    } table[] = {{110, B110},       {300, B300},       {600, B600},       {1200, B1200},
                 {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
                 {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
                 {460800, B460800}, {921600, B921600}};
    for (const auto& entry : table) {
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

SerialLine::SerialLine(std::string device, int baud, char parity, int dataBits, int stopBits)
    : device_(std::move(device)), baud_(baud), parity_(parity), dataBits_(dataBits), stopBits_(stopBits)
{
}

SerialLine::~SerialLine()
{
    close();
}

int SerialLine::open()
{
    close();
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK keeps
    // the open from waiting for a carrier and later transfers from blocking outside the timed
    // waits.
    fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return -1;
    if (configure() != 0) {
        // Saved because close() may overwrite the errno that tells why configure() failed.
        int error = errno;
        close();
        errno = error;
        return -1;
    }
    return 0;
}

int SerialLine::configure()
{
    speed_t speed;
    if (!baudConstant(baud_, speed) || dataBits_ < 5 || dataBits_ > 8) {
        errno = EINVAL;
        return -1;
    }
    // Starting from all zero flags makes the line raw: no echo, no line editing, no translation of
    // CR or LF.
    termios tios{};
    if (::cfsetispeed(&tios, speed) != 0 || ::cfsetospeed(&tios, speed) != 0)
        return -1;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // The range check above keeps the index within the table: 8 data bits select sizes[3], CS8.
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on.
    tios.c_cflag |= CREAD | CLOCAL | sizes[dataBits_ - 5];
    if (stopBits_ != 1)
        tios.c_cflag |= CSTOPB;
    // PARENB alone means even parity; PARODD switches it to odd.
    if (parity_ == 'E' || parity_ == 'O') {
        tios.c_cflag |= PARENB;
        tios.c_iflag |= INPCK;
        if (parity_ == 'O')
            tios.c_cflag |= PARODD;
    }
    tios.c_cc[VMIN] = 0;
    tios.c_cc[VTIME] = 0;
    return ::tcsetattr(fd_, TCSANOW, &tios);
}

void SerialLine::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    bufferFill_ = bufferPos_ = 0;
}

int SerialLine::flush()
{
    // tcflush() reaches only the kernel's queues, so bytes already read into buffer_ have to be
    // dropped here as well.
    bufferFill_ = bufferPos_ = 0;
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::tcflush(fd_, TCIOFLUSH);
}

int SerialLine::writeAll(const std::string& data, int timeoutMs, const Interruption& interruption)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN means the output queue is full and EINTR that a signal came in; both lead to a
        // wait and another try from done.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        int ready = interruption.waitReady(fd_, POLLOUT, timeoutMs);
        if (ready <= 0) {
            if (ready == 0)
                errno = ETIMEDOUT;
            return -1;
        }
    }
    return 0;
}

int SerialLine::readByte(char& c, int timeoutMs, const Interruption& interruption)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    // Equal positions mean the buffer is empty. The loop waits again when a read announced as
    // ready brings nothing because of EAGAIN or EINTR.
    while (bufferPos_ == bufferFill_) {
        int ready = interruption.waitReady(fd_, POLLIN, timeoutMs);
        if (ready <= 0)
            return ready;
        ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n > 0) {
            bufferFill_ = static_cast<int>(n);
            bufferPos_ = 0;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of file on a device reported as readable means it has gone. read() sets no errno
            // for that, so EIO is supplied.
            if (n == 0)
                errno = EIO;
            return -1;
        }
    }
    c = buffer_[bufferPos_++];
    return 1;
}
