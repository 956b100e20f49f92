#include "HttpMethod.h"

#include "Replies.h"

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
}

void HttpMethod::dispatch(http_request& request, RouteMap& routes)
{
    const std::string path = request.relative_uri().path();
    if (web::uri::split_path(web::uri::decode(path)).empty()) {
        replyText(request, status_codes::NotFound, "paths.empty()");
        return;
    }
    const auto route = routes.find(path);
    if (route == routes.end()) {
        replyText(request, status_codes::NotFound, "not path");
        return;
    }
    route->second->Run(request);
}

void HttpMethod::HandleGet(http_request request)
{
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
        replyText(request, status_codes::NotFound, "HandlePutNumber > 1");
        return;
    }
    try {
        dispatch(request, putRoutes_);
    } catch (const std::exception& error) {
        replyText(request, status_codes::InternalError, error.what());
    } catch (...) {
        replyText(request, status_codes::InternalError, "unknown error");
    }
}

void HttpMethod::HandlePost(http_request request)
{
    replyText(request, status_codes::MethodNotAllowed, "no route serves POST");
}

void HttpMethod::HandleDelete(http_request request)
{
    replyText(request, status_codes::MethodNotAllowed, "no route serves DELETE");
}
