// The REST server's HTTP framing (RequestFraming, over Beast's parser with
// the server's bounds) fed the bytes a client sends on one connection, as
// many requests as they hold. An input byte 0xFF followed by a count N
// stands for 256 * N more copies of the byte before it, so that inputs of a
// few kilobytes reach the 8 KiB and 64 KiB bounds.
//
// The bytes are fed twice: in pieces as large as the server reads, and in
// pieces of one to seven bytes (and now and then a larger one). Both must
// frame the same requests with the same bodies; only at the end may one
// refuse what the other still waits to see more of (the parser looks at
// a line it has seen whole more closely than at one it sees grow). Every
// request line and header line of a request taken is within the bounds,
// and the body handed on is as long as the parser counted (and as
// Content-Length said).
#include "FuzzSupport.h"

#include "RequestFraming.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kExpandedLimit = 2 * 1024 * 1024;
constexpr uint8_t kRepeat = 0xFF;

std::string expand(const uint8_t* data, size_t size)
{
    std::string bytes;
    for (size_t i = 0; i < size && bytes.size() < kExpandedLimit; ++i) {
        if (data[i] == kRepeat && i + 1 < size && !bytes.empty()) {
            const size_t count = std::min<size_t>(256u * data[++i], kExpandedLimit - bytes.size());
            bytes.append(count, bytes.back());
        } else {
            bytes.push_back(static_cast<char>(data[i]));
        }
    }
    return bytes;
}

void check(bool holds)
{
    if (!holds)
        std::abort();
}

// What the framing made of `bytes`, fed `piece(n)` bytes at a time.
template <class Piece>
std::vector<std::string> frame(const std::string& bytes, Piece piece)
{
    std::string body;
    RequestFraming framing([&](const char* data, size_t size) { body.append(data, size); });
    std::vector<std::string> log;
    size_t at = 0;
    for (size_t round = 0;; ++round) {
        check(framing.buffered() <= RequestFraming::kBufferLimit);
        switch (framing.advance()) {
        case RequestFraming::Step::NeedMore: {
            if (at == bytes.size())
                return log;
            const auto room = framing.room(piece(round));
            check(room.size() > 0);
            const size_t size = std::min(room.size(), bytes.size() - at);
            std::copy_n(bytes.data() + at, size, static_cast<char*>(room.data()));
            framing.received(size);
            at += size;
            break;
        }
        case RequestFraming::Step::Header: {
            RequestParser& parser = framing.parser();
            check(parser.method().size() + parser.target().size() + 10 <= RequestParser::kMaxLine);
            std::string head = parser.method() + " " + parser.target() + " " + std::to_string(parser.version());
            for (const auto& field : parser.fields()) {
                check(field.first.size() + field.second.size() + 2 <= RequestParser::kMaxLine);
                head += "\n" + field.first + ": " + field.second;
            }
            log.push_back(head + (routeRequest(parser) ? "" : "\n(no route request)"));
            parser.body();
            break;
        }
        case RequestFraming::Step::Done: {
            RequestParser& parser = framing.parser();
            check(body.size() == parser.bodyBytes());
            if (parser.content_length())
                check(body.size() == *parser.content_length());
            log.push_back("body " + body);
            body.clear();
            framing.next();
            break;
        }
        case RequestFraming::Step::Refused:
            return log;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes = expand(data, size);
    const auto whole = frame(bytes, [](size_t) { return size_t{16 * 1024}; });
    const auto pieces = frame(bytes, [](size_t round) { return round % 8 == 7 ? size_t{4096} : round % 8 + 1; });
    check(whole == pieces);
    return 0;
}
