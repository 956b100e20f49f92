// The REST plug-in's request handling: the input's first byte picks GET or
// PUT, then comes the request target (path and query) up to the first NUL
// and the body after it. The request goes through the dispatcher to the
// routes the plug-in serves, as its listener hands it over. The variable
// service is not reachable, so the routes answer after their parsing.
#include "FuzzSupport.h"

#include "FunctionList.h"
#include "HttpMethod.h"

#include <cstdlib>

static fuzz::Workspace workspace("rest");
static HttpMethod* dispatcher = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + workspace.path() + "/no-bus").c_str(), 1);
    const FunctionList routes(workspace.path());
    dispatcher = new HttpMethod(routes.HandleGetList(), routes.HandlePutList());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<std::string> parts = fuzz::splitParts(data + 1, size - 1, 2);
    web::uri target;
    try {
        target = web::uri(parts[0]);
    } catch (const web::uri_exception&) {
        return 0;  // the listener answers such a request line itself
    }
    web::http::http_request request(data[0] & 1 ? web::http::methods::PUT : web::http::methods::GET);
    request.set_request_uri(target);
    request.set_body(parts[1]);
    try {
        if (data[0] & 1)
            dispatcher->HandlePut(request);
        else
            dispatcher->HandleGet(request);
    } catch (const std::exception&) {
        // The listener answers a handler's exception with status 500.
    }
    return 0;
}
