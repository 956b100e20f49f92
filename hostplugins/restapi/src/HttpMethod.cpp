#include "HttpMethod.h"

#include "Replies.h"
#include "RequestBody.h"

using web::http::http_request;
using web::http::methods;
using web::http::status_codes;

HttpMethod::HttpMethod(const std::string& address, const ListenerConfig& config, RouteMap getRoutes,
                       RouteMap putRoutes)
    : getRoutes_(std::move(getRoutes)), putRoutes_(std::move(putRoutes)), listener_(address, config)
{
    listener_.support(methods::GET, [this](http_request request) { HandleGet(std::move(request)); });
    listener_.support(methods::PUT, [this](http_request request) { HandlePut(std::move(request)); });
    listener_.support(methods::POST, [this](http_request request) { HandlePost(std::move(request)); });
    listener_.support(methods::DEL, [this](http_request request) { HandleDelete(std::move(request)); });
    // Every other method, OPTIONS and TRACE included, which the library
    // would answer itself with the body left unread.
    for (const auto& method : {methods::OPTIONS, methods::TRCE})
        listener_.support(method, [](http_request request) { HandleOther(std::move(request)); });
    listener_.support([](http_request request) { HandleOther(std::move(request)); });
}

bool HttpMethod::dispatch(http_request& request, RouteMap& routes)
{
    const std::string path = request.relative_uri().path();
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
    const InFlightCounter::Admission admission(gets_);
    if (!admission.admitted()) {
        replyText(request, status_codes::NotFound, "HandleGetNumber > 20");
        return;
    }
    // A throwing handler is answered (500) by the listener itself.
    dispatch(request, getRoutes_);
}

void HttpMethod::HandlePut(http_request request)
{
    const InFlightCounter::Admission admission(puts_);
    if (!admission.admitted()) {
        refuse(request, status_codes::NotFound, "HandlePutNumber > 1");
        return;
    }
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
