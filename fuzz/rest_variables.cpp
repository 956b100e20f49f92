// The REST plug-in's routes with variables behind them: the input's first
// byte picks GET or PUT, then comes the request target (path and query) up
// to the first NUL and the body after it. The request is built and answered
// as the server does it (routeRequest, HttpServer::answer), with the
// variables of every data type reached through a stand-in of the
// variable-access library (rest_variable_access.cpp). Checked: every reply
// is one the routes give, a JSON reply parses (so it is UTF-8), and a read
// answers every name it was asked for.
#include "FuzzSupport.h"

#include "FunctionList.h"
#include "HttpConnection.h"
#include "HttpMethod.h"
#include "RequestFraming.h"
#include "VariableRoutes.h"

#include <cpprest/json.h>

#include <cstdlib>
#include <set>

static fuzz::Workspace workspace("rest");
static HttpMethod* dispatcher = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::registerTypedVariables();
    workspace.write("RtuToMqttVariable.json", R"({"Module1": {"v1": {"Topic": "a/b"}}})");
    workspace.write("TcpToMqttVariable.json", "[1, 2");
    const FunctionList routes(workspace.path());
    dispatcher = new HttpMethod(routes.HandleGetList(), routes.HandlePutList());
    return 0;
}

// The request as the server hands it on: `body` has arrived whole.
static std::optional<web::http::http_request> request(bool put, const std::string& target, const std::string& body)
{
    RequestParser parser([](const char*, size_t) {});
    boost::system::error_code error;
    const std::string head = std::string(put ? "PUT " : "GET ") + target + " HTTP/1.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    parser.feed(head.data(), head.size(), error);
    if (error || !parser.is_header_done())
        return std::nullopt;  // the server refuses it before any route
    std::optional<web::http::http_request> built = routeRequest(parser);
    if (built) {
        auto buffer = built->_get_impl()->outstream().streambuf();
        buffer.putn_nocopy(reinterpret_cast<const uint8_t*>(body.data()), body.size()).wait();
        built->_get_impl()->_complete(body.size());
    }
    return built;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool put = data[0] & 1;
    const std::vector<std::string> parts = fuzz::splitParts(data + 1, size - 1, 2);
    std::optional<web::http::http_request> built = request(put, parts[0], parts[1]);
    if (!built)
        return 0;
    const web::http::http_response reply =
        HttpServer::answer([](web::http::http_request& r) { dispatcher->serve(r); }, *built);
    static const std::set<int> statuses = {200, 400, 404, 405, 408, 413, 500};
    if (statuses.count(reply.status_code()) == 0)
        std::abort();
    const std::string wire = wireReply(reply);
    if (reply.status_code() != 200 || reply.headers().content_type() != "application/json")
        return 0;
    web::json::value body;
    try {
        body = web::json::value::parse(wire.substr(wire.find("\r\n\r\n") + 4));
    } catch (const web::json::json_exception&) {
        std::abort();  // a JSON reply that is no JSON
    }
    const web::uri uri = built->request_uri();
    if (!put && uri.path() == "/VariableInformation") {
        for (const std::string& name : GET_VariableInformation().ParseVariable(web::uri::decode(uri.query()))) {
            if (!body.has_field(name))
                std::abort();
        }
    }
    return 0;
}
