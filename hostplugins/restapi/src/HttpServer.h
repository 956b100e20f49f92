// The REST plug-in's HTTP(S) server: accepts connections on one address,
// reads each request with bounded framing and time limits (HttpConnection),
// runs the handler on it in a pool of worker threads and sends the reply
// the handler gave the request. A handler that throws, or returns without
// replying, gets 500 with no body.
#pragma once

#include "RequestBody.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cpprest/http_msg.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

struct ServerLimits {
    // From the connection's start, or the end of the previous request, until
    // its header (and the TLS handshake) has arrived whole.
    std::chrono::milliseconds headerTime{std::chrono::seconds(10)};
    // From the end of the header until the end of the body: longer than a
    // route waits for a body, so its answer goes out first.
    std::chrono::milliseconds bodyTime{std::chrono::seconds(15)};
    // For a reply to be taken by the client, and for a TLS close.
    std::chrono::milliseconds writeTime{std::chrono::seconds(10)};
    // Connections open at once; one more is closed as soon as it is taken.
    size_t maxConnections = 64;
    // Threads running handlers: more than the requests admitted at once.
    size_t workers = 32;
    // Body bytes a handler is handed at most, enough for a route to see
    // that a body is over its bound; the rest is read and dropped.
    size_t keptBody = RequestBody::kMaxSize + 1;
};

class HttpServer {
public:
    // Serves one request: replies to it (or throws).
    using Handler = std::function<void(web::http::http_request&)>;

    // `tls`: HTTPS with this context; none: plain HTTP.
    HttpServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `address` (dotted IPv4 or IPv6 text) and `port`; throws
    // when it cannot.
    void open(const std::string& address, unsigned short port);
    // Stops listening, closes every connection and waits for the handlers
    // running.
    void close();

    // Runs `handler` on `request` and returns the reply it gave: 500 with
    // no body when it threw or gave none.
    static web::http::http_response answer(const Handler& handler, web::http::http_request& request);

    // Connections open now.
    size_t openConnections() const { return *open_; }

private:
    void accept();
    void accepted(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

    const Handler handler_;
    const std::shared_ptr<boost::asio::ssl::context> tls_;
    const ServerLimits limits_;
    const std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
    boost::asio::io_context io_;
    std::optional<boost::asio::thread_pool> workers_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::steady_timer pause_{io_};
    std::thread ioThread_;
};
