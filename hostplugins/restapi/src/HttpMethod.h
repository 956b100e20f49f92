// The dispatcher: owns the route handlers, admits requests within the
// in-flight limits (21 GET and 1 PUT at a time), finds the route by the
// exact, undecoded path and runs its handler. The body of a request is read
// (RequestBody) by the PUT route that takes it, and thrown away for every
// other request.
#pragma once

#include "InFlightCounter.h"
#include "RestApi.h"

#include <cpprest/http_msg.h>

#include <string>

class HttpMethod {
public:
    // The handlers of both maps are owned from here on.
    HttpMethod(RouteMap getRoutes, RouteMap putRoutes);

    // Serves one request by its method: GET, PUT, POST, DELETE or any
    // other. Throws what a GET handler throws.
    void serve(web::http::http_request request);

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
};
