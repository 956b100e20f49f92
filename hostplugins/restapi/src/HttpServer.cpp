/*
 * Accepts connections on one io thread and runs the request handlers on a pool of workers. Each
 * accept that completes starts the next, after a pause if it failed. An accepted socket becomes an
 * HttpConnection that its own pending operations keep alive. close ends the accepting first, then
 * the workers and last the io thread.
 */
#include "HttpServer.h"

#include "HttpConnection.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long accepting rests after it failed (no descriptor left, say):
// retrying at once would only spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

HttpServer::HttpServer(Handler handler, std::shared_ptr<asio::ssl::context> tls, ServerLimits limits)
    : handler_(std::move(handler)), tls_(std::move(tls)), limits_(limits)
{
}

HttpServer::~HttpServer()
{
    close();
}

void HttpServer::open(const std::string& address, unsigned short port)
{
    // Takes a literal IP address; a host name makes it throw.
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    // These calls throw on failure while no thread is running yet, so close has nothing to join
    // after a failed open.
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    workers_.emplace(limits_.workers);
    // Must be queued before the thread starts, because run returns at once when there is no work.
    accept();
    ioThread_ = std::thread([this] { io_.run(); });
}

void HttpServer::accept()
{
    acceptor_.async_accept(
        [this](const boost::system::error_code& error, tcp::socket socket) { accepted(error, std::move(socket)); });
}

void HttpServer::accepted(const boost::system::error_code& error, tcp::socket socket)
{
    // An accept may have succeeded just before the acceptor was closed, so the error alone does
    // not show the close.
    if (error == asio::error::operation_aborted || !acceptor_.is_open())
        return;
    if (error) {
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](const boost::system::error_code& waited) {
            if (!waited)
                accept();
        });
        return;
    }
    // A connection over the limit is closed without an answer, and accepting goes on.
    if (*open_ >= limits_.maxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
    } else {
        std::unique_ptr<Transport> transport =
            tls_ ? tlsTransport(std::move(socket), *tls_) : plainTransport(std::move(socket));
        const HttpConnection::Context context{io_, *workers_, handler_, limits_, open_};
        std::make_shared<HttpConnection>(std::move(transport), context)->start();
    }
    accept();
}

web::http::http_response HttpServer::answer(const Handler& handler, web::http::http_request& request)
{
    try {
        handler(request);
    } catch (...) {
        // Answered below, as any request the handler left without reply.
    }
    // Does nothing after a reply; without one it keeps the get below from waiting for good.
    request._reply_if_not_already(web::http::status_codes::InternalError);
    return request.get_response().get();
}

void HttpServer::close()
{
    if (!ioThread_.joinable())
        return;
    // The acceptor and the pause timer are used on the io thread, so they are closed there.
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
    });
    // Connections end as their time limits pass; the handlers still
    // running finish first.
    workers_->join();
    // Stopped only after the workers are done: a handler waiting for its body needs the io thread
    // to deliver it or report it broken off.
    io_.stop();
    ioThread_.join();
}
