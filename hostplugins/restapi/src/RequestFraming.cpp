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
