#include "Transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads and drops what the client still sends until it closes its side (or
// the socket is closed under it), then closes the socket.
class Drain {
public:
    Drain(tcp::socket& socket, Transport::Done done)
        : socket_(socket), scratch_(std::make_shared<std::array<char, 4096>>()), done_(std::move(done))
    {
    }

    void operator()(const boost::system::error_code& error, size_t)
    {
        if (error) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            done_({});
            return;
        }
        socket_.async_read_some(asio::buffer(*scratch_), std::move(*this));
    }

private:
    tcp::socket& socket_;
    std::shared_ptr<std::array<char, 4096>> scratch_;
    Transport::Done done_;
};

// Ends the sending side, then closes once the client has closed its own.
// Closing at once with bytes unread would reset the connection and throw
// away the end of a reply still on its way; the caller's time limit ends
// the wait for a client that never closes.
void closeWhenDrained(tcp::socket& socket, Transport::Done done)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    Drain(socket, std::move(done))({}, 0);
}

class PlainTransport : public Transport {
public:
    explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}

    void handshake(Done done) override
    {
        asio::post(socket_.get_executor(), [done] { done({}); });
    }
    void readSome(asio::mutable_buffer into, Moved done) override { socket_.async_read_some(into, done); }
    void write(asio::const_buffer from, Moved done) override { asio::async_write(socket_, from, done); }
    void shutdown(Done done) override { closeWhenDrained(socket_, std::move(done)); }
    tcp::socket& socket() override { return socket_; }

private:
    tcp::socket socket_;
};

class TlsTransport : public Transport {
public:
    TlsTransport(tcp::socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {}

    void handshake(Done done) override { stream_.async_handshake(asio::ssl::stream_base::server, done); }
    void readSome(asio::mutable_buffer into, Moved done) override { stream_.async_read_some(into, done); }
    void write(asio::const_buffer from, Moved done) override { asio::async_write(stream_, from, done); }
    void shutdown(Done done) override
    {
        stream_.async_shutdown(
            [this, done](const boost::system::error_code&) { closeWhenDrained(stream_.next_layer(), done); });
    }
    tcp::socket& socket() override { return stream_.next_layer(); }

private:
    asio::ssl::stream<tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<Transport> plainTransport(tcp::socket socket)
{
    return std::make_unique<PlainTransport>(std::move(socket));
}

std::unique_ptr<Transport> tlsTransport(tcp::socket socket, asio::ssl::context& context)
{
    return std::make_unique<TlsTransport>(std::move(socket), context);
}
