// The framing of one HTTP/1.x request as it arrives: request line, header
// fields and a sized or chunked body, parsed by Beast's HTTP parser with a
// bound on every part. The body is handed on piece by piece as it is
// parsed and never held here.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // The request line and each header field line, without its line end.
    static constexpr size_t kMaxLine = 8 * 1024;
    // The request line and all header fields with their line ends.
    static constexpr size_t kMaxHeader = 64 * 1024;

    // Receives each piece of the body.
    using BodySink = std::function<void(const char* data, size_t size)>;

    explicit RequestParser(BodySink body);

    // Parses what it can of `size` bytes and returns how many it used; the
    // rest is to be offered again with more bytes behind it. The parser
    // stops after the header (is_header_done()) until body() is called.
    // `error` is set when the bytes are no request this server takes; it
    // stays clear when more bytes are needed.
    size_t feed(const char* data, size_t size, boost::system::error_code& error);
    // From here on the body is parsed, up to the end of the request.
    void body() { eager(true); }

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int version() const { return version_; }
    // The header fields in the order received.
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    // Body bytes parsed so far, across all chunks.
    uint64_t bodyBytes() const { return bodyBytes_; }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version, boost::system::error_code& error) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& error) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::system::error_code& error) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<uint64_t>&, boost::system::error_code&) override {}
    size_t on_body_impl(boost::beast::string_view piece, boost::system::error_code&) override;
    void on_chunk_header_impl(uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    size_t on_chunk_body_impl(uint64_t, boost::beast::string_view piece, boost::system::error_code&) override;
    void on_finish_impl(boost::system::error_code&) override {}

    BodySink sink_;
    std::string method_;
    std::string target_;
    int version_ = 11;
    std::vector<std::pair<std::string, std::string>> fields_;
    bool lengthSeen_ = false;
    bool encodingSeen_ = false;
    uint64_t bodyBytes_ = 0;
};
