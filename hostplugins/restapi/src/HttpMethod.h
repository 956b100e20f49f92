// The dispatcher: owns the HTTP listener and the route handlers, admits
// requests within the in-flight limits (21 GET and 1 PUT at a time), finds
// the route by the exact, undecoded path and runs its handler. The body of
// every request is read (RequestBody): by the PUT route that takes it, and
// thrown away for every other request.
#pragma once

#include "InFlightCounter.h"
#include "RestApi.h"

#include <cpprest/http_listener.h>

#include <string>

class HttpMethod {
public:
    using ListenerConfig = web::http::experimental::listener::http_listener_config;

    // Builds the listener on `address` and binds the four methods; the
    // handlers of both maps are owned from here on.
    HttpMethod(const std::string& address, const ListenerConfig& config, RouteMap getRoutes, RouteMap putRoutes);

    pplx::task<void> open() { return listener_.open(); }
    pplx::task<void> close() { return listener_.close(); }

    void HandleGet(web::http::http_request request);
    void HandlePut(web::http::http_request request);
    void HandlePost(web::http::http_request request);
    void HandleDelete(web::http::http_request request);
    // Any other method: 405.
    static void HandleOther(web::http::http_request request);

    int getsInFlight() const { return gets_.inFlight(); }
    int putsInFlight() const { return puts_.inFlight(); }

private:
    // Runs the handler of the request's path in `routes` (true), or
    // answers why there is none (false).
    static bool dispatch(web::http::http_request& request, RouteMap& routes);
    // Answers a request no route takes, throwing its body away.
    static void refuse(web::http::http_request& request, web::http::status_code status, const std::string& text);

    InFlightCounter puts_{1};
    InFlightCounter gets_{21};
    RouteMap getRoutes_;
    RouteMap putRoutes_;
    // Last member: destroyed (closed) first, before the handlers it calls.
    web::http::experimental::listener::http_listener listener_;
};
