#include "eip/SocketLayer.h"

#include <cerrno>
#include <iostream>
#include <sstream>

#include <poll.h>
#include <sys/socket.h>

TcpClient::TcpClient(std::string ip, unsigned int port) : socket(io_service)
{
    socket.open(asio::ip::tcp::v4());
    endpoint = asio::ip::tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port));
    if (connectWithinLimit())
        report("connection failed");
}

std::error_code TcpClient::connectWithinLimit()
{
    std::error_code error;
    socket.non_blocking(true, error);
    if (error)
        return error;
    const int descriptor = socket.native_handle();
    if (::connect(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        if (errno != EINPROGRESS) {
            error = std::error_code(errno, asio::error::get_system_category());
        } else {
            pollfd writable{descriptor, POLLOUT, 0};
            int failure = 0;
            socklen_t size = sizeof failure;
            if (::poll(&writable, 1, static_cast<int>(kWaitLimit.count())) <= 0)
                error = asio::error::timed_out;
            else if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0)
                error = std::error_code(failure != 0 ? failure : errno, asio::error::get_system_category());
        }
    }
    std::error_code ignored;
    socket.non_blocking(false, ignored);
    return error;
}

void TcpClient::report(const char* failure) const
{
    std::cout << "Ethernet/IP Driver error:" << failure << " Target IP " << endpoint.address().to_string()
              << std::endl;
}

void TcpClient::do_write(const unsigned char* data, unsigned long length)
{
    if (length == 0)
        return;
    std::error_code error;
    if (!socket.is_open())
        error = asio::error::bad_descriptor;
    else
        socket.send(asio::buffer(data, length), MSG_NOSIGNAL, error);
    if (error)
        report("Failed to send");
}

std::size_t TcpClient::read_exact(unsigned char* data, std::size_t length,
                                  std::chrono::steady_clock::time_point deadline)
{
    std::error_code error;
    std::size_t done = 0;
    while (done < length && !error)
        done += receiveOnce(data + done, length - done, deadline, error);
    if (error)
        report("Receive failure");
    return done;
}

std::size_t TcpClient::receiveOnce(unsigned char* data, std::size_t length,
                                   std::chrono::steady_clock::time_point deadline, std::error_code& error)
{
    if (!socket.is_open()) {
        error = asio::error::bad_descriptor;
        return 0;
    }
    // Bounded wait, so a target that accepts and never answers does not
    // hold the calling task for ever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd descriptor{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
        error = asio::error::timed_out;
        return 0;
    }
    const std::size_t count = socket.receive(asio::buffer(data, length), 0, error);
    if (!error && count == 0)
        error = asio::error::eof;
    return error ? 0 : count;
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
    socket.async_receive(asio::buffer(recv_buffer), 0,
                         [this](const std::error_code& error, std::size_t bytes) { handle_receive_from(error, bytes); });
}

void UdpClient::moveDeadline()
{
    const auto now = asio::steady_timer::clock_type::now();
    const auto limit = asio::steady_timer::time_point::max() - now;
    const auto span = std::chrono::milliseconds(timeout);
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
    timer.async_wait([this](const std::error_code&) { check_timeout(); });
}

void UdpClient::run()
{
    for (;;) {
        try {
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
    while (std::getline(stream, piece, separator))
        pieces.push_back(piece);
    return pieces;
}
