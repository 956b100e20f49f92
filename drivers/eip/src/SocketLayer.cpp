/*
 * Moves the driver's bytes over TCP and UDP. TcpClient looks blocking to its caller but works on a
 * non-blocking socket: do_write and read_exact repeat single sends or receives, and `await` does
 * the waiting, up to a deadline or an interruption. One error code runs through each such loop,
 * ends it and is reported once. UdpClient works by handlers instead: a finished receive starts the
 * next, and a timer wait renews itself. These handlers run inside run(), so Receive has to be
 * called first to give it work.
 */
#include "eip/SocketLayer.h"

#include <cerrno>
#include <iostream>
#include <sstream>

#include <poll.h>
#include <sys/socket.h>

namespace {

// A send or receive found nothing to do yet: wait and try again.
bool retryLater()
{
    // Reads errno, so it must come straight after the failed call, before anything else can change
    // it.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

// A failed connection does not throw: it is reported and the socket closed, after which do_write
// and read_exact return 0. An address that does not parse does throw.
TcpClient::TcpClient(std::string ip, unsigned int port, const Interruption& interruption)
    : socket(io_service), interruption_(interruption)
{
    socket.open(asio::ip::tcp::v4());
    endpoint = asio::ip::tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port));
    const std::error_code error = connectWithinLimit();
    if (error) {
        report(error, "connection failed");
        // A handshake still under way must not hold a later send.
        close();
    }
}

std::error_code TcpClient::connectWithinLimit()
{
    // The socket stays non-blocking: every wait of the client is a poll
    // with a deadline, which the interruption cuts short.
    std::error_code error;
    socket.non_blocking(true, error);
    if (error)
        return error;
    const int descriptor = socket.native_handle();
    if (::connect(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
        return error;
    if (errno != EINPROGRESS)
        return std::error_code(errno, asio::error::get_system_category());
    // The socket turns writable when the handshake ends, whether it succeeded or not; SO_ERROR
    // below tells which, with 0 for success.
    if (!await(POLLOUT, std::chrono::steady_clock::now() + kWaitLimit, error))
        return error;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
        failure = errno;
    return std::error_code(failure, asio::error::get_system_category());
}

bool TcpClient::await(short events, Deadline deadline, std::error_code& error)
{
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of ending early. A deadline already
    // past counts as a timeout without polling, and no negative time, which poll takes as
    // unlimited, is passed on.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready =
        left.count() > 0 ? interruption_.waitReady(socket.native_handle(), events, static_cast<int>(left.count())) : 0;
    if (ready == 0)
        error = asio::error::timed_out;
    else if (ready < 0 && errno == ECANCELED)
        error = asio::error::operation_aborted;
    else if (ready < 0)
        error = std::error_code(errno, asio::error::get_system_category());
    return ready > 0;
}

void TcpClient::report(const std::error_code& error, const char* failure) const
{
    // An interrupted wait arrives as operation_aborted and is not printed, as it is no failure of
    // the target.
    if (!error || error == asio::error::operation_aborted)
        return;
    std::cout << "Ethernet/IP Driver error:" << failure << " Target IP " << endpoint.address().to_string()
              << std::endl;
}

std::size_t TcpClient::do_write(const unsigned char* data, std::size_t length, Deadline deadline)
{
    std::error_code error;
    std::size_t done = 0;
    // The deadline covers the whole transfer, not each send. A pass that only waited adds 0 and
    // leaves `error` clear, so the loop tries again; if 60 of 100 bytes went out, the next pass
    // sends the other 40. A result below `length` means failure.
    while (done < length && !error)
        done += sendOnce(data + done, length - done, deadline, error);
    report(error, "Failed to send");
    return done;
}

std::size_t TcpClient::read_exact(unsigned char* data, std::size_t length, Deadline deadline)
{
    std::error_code error;
    std::size_t done = 0;
    while (done < length && !error)
        done += receiveOnce(data + done, length - done, deadline, error);
    report(error, "Receive failure");
    return done;
}

std::size_t TcpClient::sendOnce(const unsigned char* data, std::size_t length, Deadline deadline,
                                std::error_code& error)
{
    if (!socket.is_open()) {
        error = asio::error::bad_descriptor;
        return 0;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the process.
    const ssize_t sent = ::send(socket.native_handle(), data, length, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<std::size_t>(sent);
    if (retryLater())
        await(POLLOUT, deadline, error);
    else
        error = std::error_code(errno, asio::error::get_system_category());
    return 0;
}

std::size_t TcpClient::receiveOnce(unsigned char* data, std::size_t length, Deadline deadline, std::error_code& error)
{
    if (!socket.is_open()) {
        error = asio::error::bad_descriptor;
        return 0;
    }
    // Bounded wait, so a target that accepts and never answers does not
    // hold the calling task for ever.
    if (!await(POLLIN, deadline, error))
        return 0;
    const ssize_t received = ::recv(socket.native_handle(), data, length, 0);
    if (received > 0)
        return static_cast<std::size_t>(received);
    // `length` is above 0 here, so 0 bytes means the peer closed. Without an error set, read_exact
    // would loop on.
    if (received == 0)
        error = asio::error::eof;
    else if (!retryLater())
        error = std::error_code(errno, asio::error::get_system_category());
    return 0;
}

void TcpClient::close()
{
    io_service.stop();
    std::error_code ignored;
    socket.close(ignored);
}

UdpClient::UdpClient() : socket(io_service), timer(io_service)
{
    socket.open(asio::ip::udp::v4());
}

UdpClient::UdpClient(int port) : UdpClient()
{
    // Has to precede bind to have an effect on it.
    socket.set_option(asio::socket_base::reuse_address(true));
    std::error_code ignored;
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), ignored);
}

void UdpClient::Receive()
{
    startReceive();
    if (timeout != 0)
        moveDeadline();
}

void UdpClient::startReceive()
{
    // `recv_buffer` serves one receive at a time, and the handler holds `this`, so the object must
    // outlive the pending receive.
    socket.async_receive(asio::buffer(recv_buffer), 0,
                         [this](const std::error_code& error, std::size_t bytes) { handle_receive_from(error, bytes); });
}

void UdpClient::moveDeadline()
{
    const auto now = asio::steady_timer::clock_type::now();
    const auto limit = asio::steady_timer::time_point::max() - now;
    const auto span = std::chrono::milliseconds(timeout);
    // Comparing with the room left avoids a sum beyond the clock's maximum. Setting the expiry
    // also cancels a pending wait, whose handler, check_timeout, then waits for the new deadline.
    timer.expires_at(span >= limit ? asio::steady_timer::time_point::max() : now + span);
}

void UdpClient::handle_receive_from(const std::error_code& error, unsigned long bytes)
{
    // The next receive is started first, so a callback that throws does not
    // end the reception.
    std::vector<unsigned char> datagram;
    const bool delivered = !error && bytes > 0;
    if (delivered)
        datagram.assign(recv_buffer.begin(), recv_buffer.begin() + static_cast<long>(bytes));
    startReceive();
    // `datagram` is a copy because the receive just started may overwrite the buffer. Only a
    // callback that returns true moves the deadline; one returning false is still called but lets
    // the timeout run on.
    if (delivered && receive_callback && receive_callback(datagram) && timeout != 0)
        moveDeadline();
}

void UdpClient::check_timeout()
{
    if (asio::steady_timer::clock_type::now() >= timer.expiry()) {
        if (timeout_callback)
            timeout_callback();
        moveDeadline();
    }
    // The wait's error is ignored: a cancelled wait comes here too, and the clock comparison above
    // decides whether time is really up.
    timer.async_wait([this](const std::error_code&) { check_timeout(); });
}

void UdpClient::run()
{
    for (;;) {
        try {
            // An exception from a handler leaves io_service.run(), which may be called again at
            // once and goes on with the remaining work. A normal return means stopped or out of
            // work.
            io_service.run();
            return;
        } catch (const std::exception& e) {
            std::cout << "Ethernet/IP Driver error:" << e.what() << std::endl;
        }
    }
}

std::vector<std::string> StringHelper::split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    // Separators side by side give an empty piece, a trailing one does not: "1..2." splits into
    // "1", "" and "2". Empty text gives no pieces.
    while (std::getline(stream, piece, separator))
        pieces.push_back(piece);
    return pieces;
}
