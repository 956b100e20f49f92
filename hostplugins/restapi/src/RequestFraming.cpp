/*
 * Cuts a connection's bytes into successive requests. advance() feeds the buffer to the current
 * parser and drops only what was used, so the start of a following request waits for the parser
 * that next() makes. After Step::Header the caller must call parser().body(), or the body is not
 * parsed.
 */
#include "RequestFraming.h"

#include <algorithm>

RequestFraming::RequestFraming(RequestParser::BodySink body) : body_(std::move(body))
{
    next();
}

void RequestFraming::next()
{
    parser_ = std::make_unique<RequestParser>(body_);
    headerSeen_ = false;
}

RequestFraming::Step RequestFraming::advance()
{
    for (;;) {
        boost::system::error_code error;
        const size_t used = parser_->feed(static_cast<const char*>(buffer_.data().data()), buffer_.size(), error);
        buffer_.consume(used);
        if (error)
            return Step::Refused;
        // Tested before is_done(): a request without a body is done with its header, yet must give
        // Header first and Done on the next call.
        if (parser_->is_header_done() && !headerSeen_) {
            headerSeen_ = true;
            return Step::Header;
        }
        if (parser_->is_done())
            return Step::Done;
        if (used == 0)
            return buffer_.size() == buffer_.max_size() ? Step::Refused : Step::NeedMore;
    }
}

boost::asio::mutable_buffer RequestFraming::room(size_t most)
{
    return buffer_.prepare(std::min(most, buffer_.max_size() - buffer_.size()));
}

std::optional<web::http::http_request> routeRequest(const RequestParser& parser)
{
    web::http::http_request request(parser.method());
    try {
        request.set_request_uri(web::uri(parser.target()));
        // The decoded path is dropped; the call is there to throw on a bad escape.
        web::uri::decode(request.request_uri().path());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const auto& field : parser.fields())
        request.headers().add(field.first, field.second);
    request._get_impl()->_prepare_to_receive_data();
    return request;
}
