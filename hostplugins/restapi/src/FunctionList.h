// The route table: which handler serves which path, per method. Each call
// creates new handler objects for the caller to own.
#pragma once

#include "RestApi.h"

#include <string>

class FunctionList {
public:
    // `mappingFolder` holds RtuToMqttVariable.json and TcpToMqttVariable.json.
    explicit FunctionList(std::string mappingFolder) : mappingFolder_(std::move(mappingFolder)) {}

    RouteMap HandleGetList() const;
    RouteMap HandlePutList() const;

private:
    std::string mappingFolder_;
};
