/*
 * Runs a connection as a chain of asynchronous steps on the server's io thread. Each completion
 * handler holds a shared_ptr to the connection, which keeps it alive while an operation is
 * pending. parse drives the framing, dispatch passes the request to a worker, and the worker posts
 * its reply back, so the flags are changed on the io thread alone. The reply and the end of the
 * body may come in either order; afterExchange moves on to the next request, or to the shutdown,
 * once both are there.
 */
#include "HttpConnection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <stdexcept>

namespace asio = boost::asio;

namespace {

constexpr size_t kReadSize = 16 * 1024;

const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
// The interim answer to a client that waits for it before sending its body.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool waitsForContinue(const RequestParser& parser)
{
    // Beast writes HTTP/1.1 as 11. A parser that is already done has no body to wait for, so no
    // interim answer is due.
    if (parser.version() != 11 || parser.is_done())
        return false;
    for (const auto& field : parser.fields()) {
        if (boost::beast::iequals(field.first, "Expect") && boost::beast::iequals(field.second, "100-continue"))
            return true;
    }
    return false;
}

}  // namespace

std::string wireReply(const web::http::http_response& response, bool withBody)
{
    // The body goes straight from the response's buffer behind the header:
    // a large reply is held once more, not twice.
    std::optional<concurrency::streams::streambuf<uint8_t>> body;
    size_t size = 0;
    if (const auto stream = response.body()) {
        body = stream.streambuf();
        // Counts what is buffered now, so a handler must have its body complete when it replies.
        size = body->in_avail();
    }
    web::http::http_headers headers = response.headers();
    if (!headers.has(web::http::header_names::content_length))
        headers.add(web::http::header_names::content_length, size);
    std::string wire = "HTTP/1.1 " + std::to_string(response.status_code()) + " " + response.reason_phrase() + "\r\n";
    for (const auto& header : headers)
        wire += header.first + ": " + header.second + "\r\n";
    wire += "\r\n";
    if (withBody && body) {
        const size_t start = wire.size();
        wire.resize(start + size);
        // scopy leaves the read position alone and returns how much it copied; the second resize
        // drops any tail it did not fill.
        wire.resize(start + body->scopy(reinterpret_cast<uint8_t*>(&wire[start]), size));
    }
    return wire;
}

HttpConnection::HttpConnection(std::unique_ptr<Transport> transport, const Context& context)
    : transport_(std::move(transport)),
      context_(context),
      readTimer_(context.io),
      writeTimer_(context.io),
      framing_([this](const char* data, size_t size) { takeBody(data, size); })
{
    ++*context_.open;
}

HttpConnection::~HttpConnection()
{
    // The count is held through a shared_ptr, so it still exists here whichever of server and
    // connection goes first.
    --*context_.open;
}

void HttpConnection::start()
{
    arm(readTimer_, context_.limits.headerTime);
    auto self = shared_from_this();
    transport_->handshake([self](const boost::system::error_code& error) {
        if (error)
            self->stop();
        else
            self->nextRequest();
    });
}

void HttpConnection::stop()
{
    if (closed_)
        return;
    // Completions check this flag as well as their error, because an operation that had already
    // succeeded can still deliver its handler after the close.
    closed_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
    boost::system::error_code ignored;
    transport_->socket().close(ignored);
}

void HttpConnection::arm(asio::steady_timer& timer, std::chrono::milliseconds limit)
{
    // Setting a new expiry cancels the wait under way, whose handler then sees an error and does
    // nothing. Arming a timer again therefore replaces its limit. A pending wait also holds the
    // connection, which is why stop cancels both timers.
    timer.expires_after(limit);
    auto self = shared_from_this();
    timer.async_wait([self](const boost::system::error_code& error) {
        if (!error)
            self->stop();
    });
}

void HttpConnection::nextRequest()
{
    framing_.next();
    request_.reset();
    kept_ = 0;
    // With dispatched_ false, a failed read closes the connection and a refusal is answered with
    // 400, as no handler is involved yet.
    dispatched_ = bodyDone_ = replied_ = false;
    parse();
}

void HttpConnection::parse()
{
    for (;;) {
        switch (framing_.advance()) {
        case RequestFraming::Step::NeedMore:
            readMore();
            return;
        case RequestFraming::Step::Header:
            if (!dispatch())
                return;
            framing_.parser().body();
            break;
        case RequestFraming::Step::Done:
            // When the reply went out first, bodyEnded starts the next request and runs parse
            // again from within, so this call must return and not loop on.
            bodyEnded(true);
            return;
        case RequestFraming::Step::Refused:
            refuse();
            return;
        }
    }
}

void HttpConnection::readMore()
{
    auto self = shared_from_this();
    transport_->readSome(framing_.room(kReadSize), [self](const boost::system::error_code& error, size_t size) {
        self->framing_.received(size);
        // A closed connection takes the failure path too: a handler may still be waiting for the
        // rest of the body and has to be told that it will not come.
        if (error || self->closed_)
            self->readFailed();
        else
            self->parse();
    });
}

void HttpConnection::readFailed()
{
    // Before a header is complete there is nothing to answer; a body
    // broken off (or cut by its time limit) is the handler's to answer.
    if (dispatched_ && !bodyDone_)
        bodyEnded(false);
    else
        stop();
}

bool HttpConnection::dispatch()
{
    // A target that is no URI, or whose path does not decode, is no request
    // for any route.
    const std::optional<web::http::http_request> request = routeRequest(framing_.parser());
    if (!request) {
        refuse();
        return false;
    }
    // Copies of an http_request share one state, so what takeBody and bodyEnded do to this copy
    // reaches the one the worker holds.
    request_ = request;
    dispatched_ = true;
    keepAlive_ = framing_.parser().keep_alive();
    arm(readTimer_, context_.limits.bodyTime);
    if (waitsForContinue(framing_.parser()))
        sendContinue();

    // A reply to HEAD has the header of the reply it names, never a body.
    const bool withBody = request->method() != web::http::methods::HEAD;
    auto self = shared_from_this();
    // The handler may block its worker while it waits for the body, as the io thread goes on
    // reading. The reply is posted back because replyReady changes state of the io thread.
    asio::post(context_.workers, [self, withBody, request = *request]() mutable {
        std::string reply = wireReply(HttpServer::answer(self->context_.handler, request), withBody);
        asio::post(self->context_.io,
                   [self, reply = std::move(reply)]() mutable { self->replyReady(std::move(reply)); });
    });
    return true;
}

void HttpConnection::takeBody(const char* data, size_t size)
{
    auto buffer = request_->_get_impl()->outstream().streambuf();
    // A handler that has closed its reading side wants nothing more.
    const size_t keep = std::min(size, context_.limits.keptBody - kept_);
    if (keep == 0 || !buffer.can_read())
        return;
    uint8_t* room = buffer.alloc(keep);
    if (room == nullptr)
        return;
    std::copy(data, data + keep, room);
    buffer.commit(keep);
    // A reader waiting for more than there is gets what there is.
    buffer.sync();
    // kept_ never exceeds keptBody, so the subtraction above cannot wrap. With a limit of 100, 90
    // bytes kept and 20 arriving, 10 are copied; whatever follows is read from the client and
    // dropped.
    kept_ += keep;
}

void HttpConnection::bodyEnded(bool whole)
{
    bodyDone_ = true;
    readTimer_.cancel();
    if (whole) {
        // Ends the handler's wait for the body with the number of bytes kept, which is less than
        // the client sent when the limit cut it.
        request_->_get_impl()->_complete(kept_);
    } else {
        // After a broken body the start of a next request cannot be found, so the connection is
        // not reused.
        keepAlive_ = false;
        request_->_get_impl()->_complete(0, std::make_exception_ptr(std::runtime_error("request body broken off")));
    }
    afterExchange();
}

void HttpConnection::refuse()
{
    // The handler already has this request and its reply is still to come; a 400 from here would
    // be a second answer.
    if (dispatched_) {
        bodyEnded(false);
        return;
    }
    readTimer_.cancel();
    keepAlive_ = false;
    // No more is read, so the body counts as ended; otherwise afterExchange would stop at its test
    // and the connection would not be shut down.
    bodyDone_ = true;
    send(kBadRequest);
}

void HttpConnection::sendContinue()
{
    // Only one write may run on the stream at a time. While this is set, replyReady parks the
    // reply, and the completion below sends it.
    interimWriting_ = true;
    arm(writeTimer_, context_.limits.writeTime);
    auto self = shared_from_this();
    transport_->write(asio::buffer(kContinue), [self](const boost::system::error_code& error, size_t) {
        self->writeTimer_.cancel();
        self->interimWriting_ = false;
        if (self->closed_)
            return;
        if (error) {
            self->stop();
            return;
        }
        if (self->replyWaiting_) {
            self->replyWaiting_ = false;
            self->send(std::move(self->reply_));
        }
    });
}

void HttpConnection::replyReady(std::string reply)
{
    if (closed_)
        return;
    if (interimWriting_) {
        reply_ = std::move(reply);
        replyWaiting_ = true;
        return;
    }
    send(std::move(reply));
}

void HttpConnection::send(std::string bytes)
{
    // asio::buffer only refers to the bytes, so they must stay in the member until the write has
    // completed.
    reply_ = std::move(bytes);
    arm(writeTimer_, context_.limits.writeTime);
    auto self = shared_from_this();
    transport_->write(asio::buffer(reply_), [self](const boost::system::error_code& error, size_t) {
        self->writeTimer_.cancel();
        if (self->closed_)
            return;
        if (error) {
            self->stop();
            return;
        }
        self->replied_ = true;
        self->afterExchange();
    });
}

void HttpConnection::afterExchange()
{
    // Called after the reply and after the body; whichever comes second passes. A request without
    // a body waits here for its reply, a PUT answered early for the rest of its body.
    if (closed_ || !replied_ || !bodyDone_)
        return;
    if (!keepAlive_) {
        finish();
        return;
    }
    // The idle time between two requests counts towards the next header's limit.
    arm(readTimer_, context_.limits.headerTime);
    nextRequest();
}

void HttpConnection::finish()
{
    // Bounds the shutdown, so a client that does not take part in it cannot hold the connection
    // open.
    arm(writeTimer_, context_.limits.writeTime);
    auto self = shared_from_this();
    transport_->shutdown([self](const boost::system::error_code&) { self->stop(); });
}
