// The variable routes: list all names, read values with their quality,
// write values. Each handler reaches the variables through its own DBus.
#pragma once

#include "RestApi.h"

#include <string>
#include <vector>

// GET /AllVariableName: {"AllVariableName": [names...]}.
class GET_AllVariableName : public RestApi {
public:
    void Run(web::http::http_request& request) override;
};

// GET /VariableInformation?a,b,...: {"a": {"Quality": ..., "Value": ...}, ...};
// 400 when a name, decoded, is not UTF-8.
class GET_VariableInformation : public RestApi {
public:
    void Run(web::http::http_request& request) override;
    // The names of a decoded query: split at ",", trimmed, double quotes
    // removed; empty names stay.
    std::vector<std::string> ParseVariable(const std::string& query) const;
    // "UNCERTAIN", "GOOD", "BAD" for 0, 1, 2; empty text otherwise.
    static std::string TransformStatus(int status);
};

// PUT /VariableInformation with {"name": {"Value": text or number}, ...}.
// A body of any other form throws before anything is written; one that is
// too large or too slow is answered without writing (RequestBody).
class PUT_VariableInformation : public RestApi {
public:
    void Run(web::http::http_request& request) override;
};
