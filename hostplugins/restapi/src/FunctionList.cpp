/*
 * Builds the GET and PUT tables that Configuration::openServer moves into the dispatcher.
 */
#include "FunctionList.h"

#include "MappingFileRoutes.h"
#include "VariableRoutes.h"

RouteMap FunctionList::HandleGetList() const
{
    RouteMap routes;
    routes["/AllVariableName"] = std::make_unique<GET_AllVariableName>();
    routes["/VariableInformation"] = std::make_unique<GET_VariableInformation>();
    routes["/RtuToMqttVariable.js"] = std::make_unique<GET_RtuToMqttVariableJson>(mappingFolder_);
    routes["/TcpToMqttVariable.js"] = std::make_unique<GET_TcpToMqttVariableJson>(mappingFolder_);
    return routes;
}

RouteMap FunctionList::HandlePutList() const
{
    RouteMap routes;
    // The same path stands in the GET table; separate maps let it have one handler per method.
    routes["/VariableInformation"] = std::make_unique<PUT_VariableInformation>();
    return routes;
}
