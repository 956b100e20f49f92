/*
 * Answers with the JSON text that RenderedJsonFile keeps for the path each derived constructor
 * fixes.
 */
#include "MappingFileRoutes.h"

#include "Replies.h"
#include "WebJson.h"

void MappingFileRoute::Run(web::http::http_request& request)
{
    std::shared_ptr<const std::string> text;
    try {
        text = file_.text();
    } catch (const FileTooLarge& error) {
        replyText(request, web::http::status_codes::InternalError, error.what());
        return;
    }
    // The kept text is const and shared with other requests, so the reply gets a copy of its own.
    request.reply(web::http::status_codes::OK, std::string(*text), "application/json");
}

GET_RtuToMqttVariableJson::GET_RtuToMqttVariableJson(const std::string& folder)
    : MappingFileRoute(folder + "/RtuToMqttVariable.json")
{
}

GET_TcpToMqttVariableJson::GET_TcpToMqttVariableJson(const std::string& folder)
    : MappingFileRoute(folder + "/TcpToMqttVariable.json")
{
}
