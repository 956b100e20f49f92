#include "MappingFileRoutes.h"

#include "WebJson.h"

void MappingFileRoute::Run(web::http::http_request& request)
{
    request.reply(web::http::status_codes::OK, WebJson().ReadFile(path_));
}

GET_RtuToMqttVariableJson::GET_RtuToMqttVariableJson(const std::string& folder)
    : MappingFileRoute(folder + "/RtuToMqttVariable.json")
{
}

GET_TcpToMqttVariableJson::GET_TcpToMqttVariableJson(const std::string& folder)
    : MappingFileRoute(folder + "/TcpToMqttVariable.json")
{
}
