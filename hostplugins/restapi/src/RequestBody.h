// Request bodies of the REST plug-in. The HTTP library stores whatever a
// client sends into the request until someone reads it, and sends a reply
// only once the whole body has arrived. So every body is read here, in
// chunks, as it arrives: up to a bound it is kept for the route that wants
// it, anything beyond is thrown away, and a route waits for it only for a
// limited time.
#pragma once

#include <cpprest/http_msg.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

class RequestBody {
public:
    // Far above any variable write.
    static constexpr size_t kMaxSize = 1024 * 1024;
    static constexpr std::chrono::seconds kTimeLimit{10};

    // The whole body as text, when it has at most kMaxSize bytes and has
    // arrived within kTimeLimit. Otherwise the request has been answered
    // (413 too large, 408 too slow, 400 broken off) and nothing is returned;
    // what is still to come of the body is read and thrown away.
    static std::optional<std::string> read(web::http::http_request& request);

    // Reads the whole body and throws it away, in the background: for the
    // requests whose route takes no body.
    static void discard(web::http::http_request& request);
};
