// The framing of the requests that follow each other on one connection:
// the bytes read and not yet parsed, in a buffer with a fixed bound, and
// the parser of the request under way. Whoever reads the connection puts
// what arrives into room(), calls received(), and advance() tells what the
// buffered bytes hold.
#pragma once

#include "RequestParser.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <cpprest/http_msg.h>

#include <memory>
#include <optional>

class RequestFraming {
public:
    // Bytes read and not yet parsed: a header, or a chunk's size line, that
    // does not end within them is refused.
    static constexpr size_t kBufferLimit = RequestParser::kMaxHeader + RequestParser::kMaxLine;

    enum class Step {
        NeedMore,  // read more into room()
        Header,    // the header is complete; parser().body() goes on
        Done,      // the request is complete; next() starts the next one
        Refused,   // no request this server takes, or no room left
    };

    // `body` receives the body of every request.
    explicit RequestFraming(RequestParser::BodySink body);

    // Starts the next request: a new parser; bytes still buffered are its.
    void next();
    // Parses what is buffered up to the next step.
    Step advance();
    // Where to read next (at most `most` bytes); empty when the buffer is
    // full.
    boost::asio::mutable_buffer room(size_t most);
    void received(size_t size) { buffer_.commit(size); }

    RequestParser& parser() { return *parser_; }
    size_t buffered() const { return buffer_.size(); }

private:
    const RequestParser::BodySink body_;
    boost::beast::flat_buffer buffer_{kBufferLimit};
    std::unique_ptr<RequestParser> parser_;
    bool headerSeen_ = false;
};

// The request a route runs on, from a parser whose header is complete:
// method, target and header fields, and an empty body for the server to
// fill. None when the target is no URI or its path does not decode.
std::optional<web::http::http_request> routeRequest(const RequestParser& parser);
