/*
 * Passes each request to the handler for its method and sees to it that its body is dealt with.
 * GET and PUT go through an admission count and the route lookup; other methods are answered with
 * 405. The server calls serve from several worker threads at once, which is why the handlers under
 * way are counted.
 */
#include "HttpMethod.h"

#include "Replies.h"
#include "RequestBody.h"

using web::http::http_request;
using web::http::methods;
using web::http::status_codes;

HttpMethod::HttpMethod(RouteMap getRoutes, RouteMap putRoutes)
    : getRoutes_(std::move(getRoutes)), putRoutes_(std::move(putRoutes))
{
}

void HttpMethod::serve(http_request request)
{
    const web::http::method& method = request.method();
    if (method == methods::GET)
        HandleGet(std::move(request));
    else if (method == methods::PUT)
        HandlePut(std::move(request));
    else if (method == methods::POST)
        HandlePost(std::move(request));
    else if (method == methods::DEL)
        HandleDelete(std::move(request));
    else
        HandleOther(std::move(request));
}

bool HttpMethod::dispatch(http_request& request, RouteMap& routes)
{
    const std::string path = request.relative_uri().path();
    // Decoding serves this test alone, which catches paths without a segment such as "/"; the
    // lookup below uses the path undecoded.
    if (web::uri::split_path(web::uri::decode(path)).empty()) {
        replyText(request, status_codes::NotFound, "paths.empty()");
        return false;
    }
    const auto route = routes.find(path);
    if (route == routes.end()) {
        replyText(request, status_codes::NotFound, "not path");
        return false;
    }
    route->second->Run(request);
    return true;
}

void HttpMethod::refuse(http_request& request, web::http::status_code status, const std::string& text)
{
    RequestBody::discard(request);
    replyText(request, status, text);
}

void HttpMethod::HandleGet(http_request request)
{
    // GET routes take no body.
    RequestBody::discard(request);
    // Lives to the end of the method, so its place covers the handler's whole run. With 21 GETs
    // under way, the next is refused.
    const InFlightCounter::Admission admission(gets_);
    if (!admission.admitted()) {
        replyText(request, status_codes::NotFound, "HandleGetNumber > 20");
        return;
    }
    // A throwing handler is answered (500) by the server.
    dispatch(request, getRoutes_);
}

void HttpMethod::HandlePut(http_request request)
{
    const InFlightCounter::Admission admission(puts_);
    if (!admission.admitted()) {
        // Unlike in HandleGet, the body has not been discarded yet, so refuse has to do it.
        refuse(request, status_codes::NotFound, "HandlePutNumber > 1");
        return;
    }
    // Errors are caught here so that the 500 carries their text; the server's own 500 for a GET
    // has none.
    try {
        // A PUT route reads the body itself.
        if (!dispatch(request, putRoutes_))
            RequestBody::discard(request);
    } catch (const std::exception& error) {
        replyText(request, status_codes::InternalError, error.what());
    } catch (...) {
        replyText(request, status_codes::InternalError, "unknown error");
    }
}

void HttpMethod::HandlePost(http_request request)
{
    refuse(request, status_codes::MethodNotAllowed, "no route serves POST");
}

void HttpMethod::HandleDelete(http_request request)
{
    refuse(request, status_codes::MethodNotAllowed, "no route serves DELETE");
}

void HttpMethod::HandleOther(http_request request)
{
    refuse(request, status_codes::MethodNotAllowed, "no route serves " + request.method());
}
