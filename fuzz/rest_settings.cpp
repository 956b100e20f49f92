// The REST plug-in's files: TavrinSetting.json (the first part of the input,
// cut at NUL bytes) read by every start-up getter, and a variable mapping
// document (the second part) served by its route. A document the route
// serves must be valid JSON and hold the file's own value (compared in
// written form: the reader keeps 1.5e3 and 1500 as different kinds of
// number).
#include "FuzzSupport.h"

#include "Configuration.h"
#include "MappingFileRoutes.h"
#include "WebJson.h"

#include <cstdlib>

static fuzz::Workspace workspace("restfiles");

namespace {

void readSettings(const std::string& path)
{
    const Configuration configuration;
    try {
        configuration.GetEnable(path);
        configuration.GetPort(path);
        Configuration::GetIP(configuration.GetNetworkCardName(path));
        configuration.GetScheme(path);
        configuration.GetCertPath(path);
        configuration.GetKeyPath(path);
    } catch (const web::json::json_exception&) {
        // Start-up reports the file and stops the plug-in.
    }
}

void serveMapping(const std::string& folder)
{
    web::http::http_request request(web::http::methods::GET);
    try {
        GET_RtuToMqttVariableJson(folder).Run(request);
    } catch (const std::exception&) {
        return;  // the listener answers a route's exception with status 500
    }
    const web::http::http_response reply = request.get_response().get();
    const web::json::value served = web::json::value::parse(reply.extract_string().get());
    if (reply.status_code() != web::http::status_codes::OK ||
        served.serialize() != WebJson().ReadFile(folder + "/RtuToMqttVariable.json").serialize())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> parts = fuzz::splitParts(data, size, 2);
    workspace.write("TavrinSetting.json", parts[0]);
    workspace.write("RtuToMqttVariable.json", parts[1]);
    readSettings(workspace.path() + "/TavrinSetting.json");
    serveMapping(workspace.path());
    return 0;
}
