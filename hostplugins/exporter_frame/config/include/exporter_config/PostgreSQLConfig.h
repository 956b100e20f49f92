// Configuration of the PostgreSQL exporter: the RTU, TCP and MQTT module
// folders, the connection file IoT_Platform/PostgreSQLConnection.json, the
// <Kind>GandryVariable.json mapping files, and the point list each
// connection writes. Loading never fails as a whole; problems are collected
// in the error text and leave their part empty.
#pragma once

#include "exporter_config/JsonMembers.h"
#include "exporter_config/ModuleFiles.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

class PostgreSQLConfig {
public:
    struct PostgreSQLConnection {
        int Number = -1;  // -1 when the file's key is not a number
        std::string IdentificationName;
        std::string Driver;
        std::string Host;
        std::string Port = "5432";
        std::string Username;
        std::string Password;
        std::string Database;
        std::string Table;
        bool Enable = false;
        bool SaveData = false;
        int IntervalSeconds = 300;
        std::string DatabaseMode = "Cycle-Time Alignment";
        std::string Layout;
        bool UseScalingValue = false;
        double Deadband = 0.0;
        std::string DateTimeFormat = "yyyy-MM-dd HH:mm:ss";
    };

    struct MappingInfo {
        int DatabaseIndex = -1;
        std::string DatabaseType;
        int ModuleNumber = 0;
        bool DatabaseRecord = false;
        std::string ColumnAlias;
        std::string Kind;
        std::string VariableKey;
    };

    struct PointSpec {
        int DatabaseIndex = -1;
        std::string ColumnName;
        std::string RuntimeName;  // empty when the variable name was not found
        std::string TypeName;
    };

    // module number -> (variable key -> entry)
    using MappingTable = std::map<int, std::map<std::string, MappingInfo>>;
    // name and found flag; the name is empty when not found
    using NameResult = std::pair<std::string, bool>;

    // Loads the three module folders, the connection file and the mapping
    // files below `root`. Always returns true.
    bool LoadFromPath(const std::string& root);
    // Reads root + "/PostgreSQLConnection.json" (root is the IoT_Platform
    // folder); returns whether it parsed.
    bool LoadPostgreSQLConnectionFromPath(const std::string& iotPlatformDirectory);

    // Fills the connection list from the loaded document, in key order.
    bool ParseConnectionsFromLoaded();
    // Adds the entries of one mapping document to `table`; false when the
    // document is not an object or parsing stopped at a malformed entry.
    bool ParseGlobalMappingsFromJson(const nlohmann::json& document, MappingTable& table, const std::string& kind);
    // Parses each non-null document into its kind's table, then rebuilds the
    // point lists; true when every parse succeeded.
    bool ParseGlobalMappings(const nlohmann::json& rtu, const nlohmann::json& tcp, const nlohmann::json& mqtt);
    void BuildPointsByConnection();

    bool IsVariableScalingUsed(const std::string& kind, const std::string& moduleNumber, const std::string& variableKey) const;
    NameResult GetScalingNameFor(const std::string& kind, const std::string& moduleNumber, const std::string& variableKey) const;
    NameResult GetRealNameFor(const std::string& kind, const std::string& moduleNumber, const std::string& variableKey) const;
    NameResult ResolveVariableNameForPoint(const PostgreSQLConnection& connection, const MappingInfo& mapping) const;
    std::string GetVariableType(const std::string& kind, const std::string& moduleNumber, const std::string& variableKey,
                                bool useScaling) const;

    const ModuleFiles& GetRtu() const { return rtu_; }
    const ModuleFiles& GetTcp() const { return tcp_; }
    const ModuleFiles& GetMqtt() const { return mqtt_; }
    const std::vector<PostgreSQLConnection>& GetConnections() const { return connections_; }
    const std::map<int, std::vector<PointSpec>>& GetPointsByConnection() const { return pointsByConnection_; }
    const std::string& GetError() const { return error_; }
    const std::string& GetRoot() const { return root_; }

private:
    const ModuleFiles* filesFor(const std::string& kind) const;
    MappingTable* tableFor(const std::string& kind);
    // Module name of module `moduleNumber`; false when a "ModuleName" is
    // present but not text.
    bool moduleName(const ModuleFiles& files, const std::string& moduleNumber, std::string& name) const;

    std::string root_;
    std::string error_;
    ModuleFiles rtu_;
    ModuleFiles tcp_;
    ModuleFiles mqtt_;
    nlohmann::json connectionDocument_;
    std::vector<PostgreSQLConnection> connections_;
    MappingTable rtuMappings_;
    MappingTable tcpMappings_;
    MappingTable mqttMappings_;
    std::map<int, std::vector<PointSpec>> pointsByConnection_;
};

}  // namespace exporter
