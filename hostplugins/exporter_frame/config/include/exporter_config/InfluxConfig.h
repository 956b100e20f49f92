// Configuration of the InfluxDB exporter: the RTU, TCP, ASCII, MQTT and
// register module folders, the connection file
// IoT_Platform/InfluxDBConnection.json, the <Kind>MirelleVariable.json
// mapping files, and the point list each connection writes. Loading never
// fails as a whole; problems are collected in the error text and leave
// their part empty.
#pragma once

#include "exporter_config/ModuleFiles.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

class InfluxConfig {
public:
    struct InfluxConnection {
        int Number = 0;
        std::string IdentificationName;
        std::string Host;
        std::string Port;
        std::string Token;
        std::string Org;
        std::string Bucket;
        std::string Measurement;  // empty unless a valid measurement name was given
        std::string DatabaseMode = "Cycle-Time Alignment";
        std::uint64_t IntervalSeconds = 0;
        bool Enable = false;
        bool SaveData = false;
        bool UseScalingValue = false;
        std::string Version = "v2";
    };

    struct MappingInfo {
        int DatabaseIndex = 0;
        int ModuleNumber = 0;
        bool DatabaseRecord = false;
        std::string ColumnAlias;
        std::string Kind;
        std::string VariableKey;
        std::string TagKey;    // empty unless a valid tag key was given
        std::string TagValue;  // empty unless a valid tag value was given
    };

    struct PointSpec {
        int DatabaseIndex = 0;
        std::string FieldKey;
        std::string RuntimeName;
        std::string TagKey;
        std::string TagValue;
        bool IsString = false;  // the variable key holds "-String-"
    };

    // module number -> (variable key -> entry)
    using MappingTable = std::map<int, std::map<std::string, MappingInfo>>;
    // name and found flag; the name is empty when not found
    using NameResult = std::pair<std::string, bool>;

    // Loads the five module folders, the connection file and the mappings
    // of the RTU, TCP, MQTT and register folders below `root`. Always true.
    bool LoadFromPath(const std::string& root);
    // Reads root + "/IoT_Platform/InfluxDBConnection.json"; whether it parsed.
    bool LoadInfluxConnectionFromPath(const std::string& root);

    // Fills the connection map from the loaded document; false when it is
    // not an object.
    bool ParseConnectionsFromLoaded();
    // Replaces `table` with the entries of one mapping document; false when
    // the document is not an object.
    bool ParseGlobalMappingsFromJson(const nlohmann::json& document, MappingTable& table, const std::string& kind);
    void BuildPointsByConnection();

    bool IsVariableScalingUsed(const std::string& kind, const std::string& moduleNumber, const std::string& variableKey) const;
    NameResult GetScalingNameFor(const std::string& kind, const std::string& moduleNumber, const std::string& variableKey) const;
    NameResult GetRealNameFor(const std::string& kind, const std::string& moduleNumber, const std::string& variableKey) const;
    NameResult ResolveVariableNameForPoint(const InfluxConnection& connection, const MappingInfo& mapping) const;

    const ModuleFiles& GetRtu() const { return rtu_; }
    const ModuleFiles& GetTcp() const { return tcp_; }
    const ModuleFiles& GetAscii() const { return ascii_; }
    const ModuleFiles& GetMqtt() const { return mqtt_; }
    const ModuleFiles& GetRegister() const { return register_; }
    const std::map<int, InfluxConnection>& GetConnections() const { return connections_; }
    const std::map<int, std::vector<PointSpec>>& GetPointsByConnection() const { return pointsByConnection_; }
    // The points of connection `number` (empty when it has none).
    const std::vector<PointSpec>& PointsFor(int number) const;
    const std::string& GetError() const { return error_; }
    const std::string& GetRoot() const { return root_; }

private:
    const ModuleFiles* filesFor(const std::string& kind) const;
    // Module name of module `moduleNumber` of a folder other than "Register".
    std::string moduleName(const ModuleFiles& files, const std::string& moduleNumber) const;

    std::string root_;
    std::string error_;
    ModuleFiles rtu_;
    ModuleFiles tcp_;
    ModuleFiles ascii_;
    ModuleFiles mqtt_;
    ModuleFiles register_;
    nlohmann::json connectionDocument_;
    std::map<int, InfluxConnection> connections_;
    MappingTable rtuMappings_;
    MappingTable tcpMappings_;
    MappingTable mqttMappings_;
    MappingTable registerMappings_;
    std::map<int, std::vector<PointSpec>> pointsByConnection_;
};

}  // namespace exporter
