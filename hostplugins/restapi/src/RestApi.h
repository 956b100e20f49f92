// A route handler of the REST plug-in: answers one request.
#pragma once

#include <cpprest/http_msg.h>

#include <map>
#include <memory>
#include <string>

class RestApi {
public:
    virtual ~RestApi() = default;
    // Sends exactly one reply to `request` (or throws before replying).
    virtual void Run(web::http::http_request& request) = 0;
};

// Path text (exact, still percent-encoded) to the handler serving it.
using RouteMap = std::map<std::string, std::unique_ptr<RestApi>>;
