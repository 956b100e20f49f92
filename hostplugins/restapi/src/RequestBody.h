// Request bodies of the REST plug-in. The server hands a request's body on
// as it arrives (no more than one byte over the bound). A route that takes
// the body reads it here in chunks: up to the bound it is kept, and the
// route waits for it only for a limited time. Every other request closes
// its body, and what still arrives of it is dropped.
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

    // Throws the body away, what has arrived and what is still to come:
    // for the requests whose route takes no body.
    static void discard(web::http::http_request& request);
};
