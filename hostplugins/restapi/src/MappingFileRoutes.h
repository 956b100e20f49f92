// The routes that serve the two variable mapping documents. Each handler
// serves the one fixed file it was built with; nothing in a request names a
// file, so no request can reach any other file.
#pragma once

#include "RenderedJsonFile.h"
#include "RestApi.h"

#include <string>

class MappingFileRoute : public RestApi {
public:
    explicit MappingFileRoute(std::string path) : file_(std::move(path)) {}
    // Replies 200 with the file's JSON document, 500 with a text saying so
    // for a file over WebJson::kMaxFileSize; a missing or malformed file
    // throws.
    void Run(web::http::http_request& request) override;

private:
    RenderedJsonFile file_;
};

// GET /RtuToMqttVariable.js: RtuToMqttVariable.json of the mapping folder.
class GET_RtuToMqttVariableJson : public MappingFileRoute {
public:
    explicit GET_RtuToMqttVariableJson(const std::string& folder);
};

// GET /TcpToMqttVariable.js: TcpToMqttVariable.json of the mapping folder.
class GET_TcpToMqttVariableJson : public MappingFileRoute {
public:
    explicit GET_TcpToMqttVariableJson(const std::string& folder);
};
