// The byte stream under one HTTP connection: plain TCP, or TLS over TCP
// with the server's SSL context. Every call starts one asynchronous
// operation on the connection's I/O thread and reports its end to `done`.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>

class Transport {
public:
    using Done = std::function<void(const boost::system::error_code&)>;
    using Moved = std::function<void(const boost::system::error_code&, size_t)>;

    virtual ~Transport() = default;

    // The TLS handshake; a plain stream is ready at once.
    virtual void handshake(Done done) = 0;
    virtual void readSome(boost::asio::mutable_buffer into, Moved done) = 0;
    // Writes all of `from`.
    virtual void write(boost::asio::const_buffer from, Moved done) = 0;
    // Ends the stream in order (TLS: close_notify), reads and drops what
    // the client still sends until it closes too, then closes the socket.
    virtual void shutdown(Done done) = 0;
    // Closing it ends every operation under way.
    virtual boost::asio::ip::tcp::socket& socket() = 0;
};

std::unique_ptr<Transport> plainTransport(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Transport> tlsTransport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
