#include "Transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class PlainTransport : public Transport {
public:
    explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}

    void handshake(Done done) override
    {
        asio::post(socket_.get_executor(), [done] { done({}); });
    }
    void readSome(asio::mutable_buffer into, Moved done) override { socket_.async_read_some(into, done); }
    void write(asio::const_buffer from, Moved done) override { asio::async_write(socket_, from, done); }
    void shutdown(Done done) override
    {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        asio::post(socket_.get_executor(), [done] { done({}); });
    }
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
        stream_.async_shutdown([this, done](const boost::system::error_code&) {
            boost::system::error_code ignored;
            stream_.next_layer().close(ignored);
            done({});
        });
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
