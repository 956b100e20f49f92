// One client connection of the HTTP server, from its first byte to its
// close: reads each request through its RequestFraming, hands the request to the server's handler on a worker thread while its
// body goes on arriving, writes the reply and then reads the next request
// of a kept-alive connection. Every phase has its time limit; when one
// passes, the connection is closed.
#pragma once

#include "HttpServer.h"
#include "RequestFraming.h"
#include "Transport.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // What every connection of one server shares.
    struct Context {
        boost::asio::io_context& io;
        boost::asio::thread_pool& workers;
        const HttpServer::Handler& handler;
        const ServerLimits& limits;
        std::shared_ptr<std::atomic<size_t>> open;
    };

    // Counts itself in `context.open` until destroyed.
    HttpConnection(std::unique_ptr<Transport> transport, const Context& context);
    ~HttpConnection();

    // The TLS handshake and the first request's header share the header's
    // time limit.
    void start();
    // Closes the socket at once: every operation under way ends.
    void stop();

private:
    void nextRequest();
    void parse();
    void readMore();
    void readFailed();
    // The header is complete: the request goes to the handler.
    bool dispatch();
    void takeBody(const char* data, size_t size);
    void bodyEnded(bool whole);
    // Framing the parser refuses, before or within the body.
    void refuse();
    // "100 Continue" to a client that waits for it before its body; a
    // reply ready meanwhile follows it.
    void sendContinue();
    void replyReady(std::string reply);
    void send(std::string bytes);
    void afterExchange();
    void finish();
    void arm(boost::asio::steady_timer& timer, std::chrono::milliseconds limit);

    const std::unique_ptr<Transport> transport_;
    const Context context_;
    boost::asio::steady_timer readTimer_;
    boost::asio::steady_timer writeTimer_;
    RequestFraming framing_;
    std::optional<web::http::http_request> request_;
    size_t kept_ = 0;
    std::string reply_;
    bool dispatched_ = false;
    bool bodyDone_ = false;
    bool replied_ = false;
    bool keepAlive_ = false;
    bool interimWriting_ = false;
    bool replyWaiting_ = false;
    bool closed_ = false;
};

// The bytes of `response` as the server sends them: status line, the
// response's headers (a Content-Length with the body's size when it has
// none), a blank line and the body (left out with `withBody` false, for a
// reply to HEAD).
std::string wireReply(const web::http::http_response& response, bool withBody = true);
