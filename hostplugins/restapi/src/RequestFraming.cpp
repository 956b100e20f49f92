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
    headerBytes_ = 0;
}

bool RequestFraming::skipEmptyLines()
{
    for (;;) {
        const char* data = static_cast<const char*>(buffer_.data().data());
        if (buffer_.size() == 0 || data[0] != '\r')
            return true;
        // A lone CR may yet be the start of one.
        if (buffer_.size() == 1)
            return false;
        if (data[1] != '\n')
            return true;
        buffer_.consume(2);
    }
}

RequestFraming::Step RequestFraming::advance()
{
    for (;;) {
        if (headerBytes_ == 0 && !skipEmptyLines())
            return Step::NeedMore;
        // The parser bounds a header more loosely when it arrives in large
        // reads than in small ones: it is offered no more of it than the
        // bound leaves.
        const size_t offered =
            headerSeen_ ? buffer_.size() : std::min(buffer_.size(), RequestParser::kMaxHeader - headerBytes_);
        boost::system::error_code error;
        const size_t used = parser_->feed(static_cast<const char*>(buffer_.data().data()), offered, error);
        buffer_.consume(used);
        if (!headerSeen_)
            headerBytes_ += used;
        if (error)
            return Step::Refused;
        if (parser_->is_header_done() && !headerSeen_) {
            headerSeen_ = true;
            return Step::Header;
        }
        if (parser_->is_done())
            return Step::Done;
        if (used == 0) {
            const bool full = buffer_.size() == buffer_.max_size() ||
                              (!headerSeen_ && headerBytes_ + offered == RequestParser::kMaxHeader);
            return full ? Step::Refused : Step::NeedMore;
        }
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
        web::uri::decode(request.request_uri().path());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const auto& field : parser.fields())
        request.headers().add(field.first, field.second);
    request._get_impl()->_prepare_to_receive_data();
    return request;
}
