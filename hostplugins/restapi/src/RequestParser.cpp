#include "RequestParser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <limits>

namespace http = boost::beast::http;

namespace {

// " HTTP/1.1" after the target.
constexpr size_t kVersionText = 9;

boost::beast::string_view trimmed(boost::beast::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

RequestParser::RequestParser(BodySink body) : sink_(std::move(body))
{
    header_limit(static_cast<std::uint32_t>(kMaxHeader));
    // The body is counted and bounded by whoever takes it: what is over a
    // route's bound is read and thrown away, so the reply can be sent.
    // (boost::none would refuse every sized body in this version of Beast.)
    body_limit(std::numeric_limits<uint64_t>::max());
    eager(false);
}

size_t RequestParser::feed(const char* data, size_t size, boost::system::error_code& error)
{
    error = {};
    if (size == 0)
        return 0;
    const size_t used = put(boost::asio::const_buffer(data, size), error);
    if (error == http::error::need_more)
        error = {};
    return used;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, boost::system::error_code& error)
{
    if (method.size() + 1 + target.size() + kVersionText > kMaxLine) {
        error = http::error::header_limit;
        return;
    }
    if (version != 10 && version != 11) {
        error = http::error::bad_version;
        return;
    }
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& error)
{
    error = http::error::bad_method;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::system::error_code& error)
{
    if (nameText.size() + 2 + value.size() > kMaxLine) {
        error = http::error::header_limit;
        return;
    }
    // One way to know where the body ends: a single length, or chunked
    // alone; anything else could be read differently by a peer in front.
    if (name == http::field::content_length) {
        if (lengthSeen_) {
            error = http::error::bad_content_length;
            return;
        }
        lengthSeen_ = true;
    } else if (name == http::field::transfer_encoding) {
        if (encodingSeen_ || !boost::beast::iequals(trimmed(value), "chunked")) {
            error = http::error::bad_transfer_encoding;
            return;
        }
        encodingSeen_ = true;
    }
    fields_.emplace_back(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
}

size_t RequestParser::on_body_impl(boost::beast::string_view piece, boost::system::error_code&)
{
    bodyBytes_ += piece.size();
    sink_(piece.data(), piece.size());
    return piece.size();
}

size_t RequestParser::on_chunk_body_impl(uint64_t, boost::beast::string_view piece, boost::system::error_code& error)
{
    return on_body_impl(piece, error);
}
