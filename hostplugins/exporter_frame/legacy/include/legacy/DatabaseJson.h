// The configuration reader of the legacy exporters (MySQL and MS SQL):
// the configuration root, the files of the module folders with the
// exporter's own mapping file, and the exporter's connection file. It reads
// its files anew at every call, writes none and reports nothing: a missing
// file is left out, a malformed one empties its part.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace legacy {

enum class LegacyExporter { MySql, MsSql };

// The parsed files of one module folder under the keys "Module",
// "Variable", "DatabaseRecord" (the exporter's mapping file) and
// "ScalingVariable", by position in the folder's file list.
using ModuleFileSet = std::map<std::string, nlohmann::json>;

// Connection number (as the connection file writes it) to the connection's
// "UseScalingValue".
using ScalingSwitches = std::map<std::string, bool>;

// The variables marked for export: list name ("DatabaseIndex",
// "RuntimeVariableName", "RuntimeVariableType" and, MySQL only,
// "RuntimeVariableAlias") to a list of texts. Position i of the first three
// lists belongs to one variable; the type and alias entries are compact
// one-member JSON objects (runtime name to label or alias). The alias list
// holds only variables with an alias and is not aligned with the others.
using MonitorCollection = std::map<std::string, std::vector<std::string>>;

class DatabaseJson {
public:
    explicit DatabaseJson(LegacyExporter exporter = LegacyExporter::MySql);

    // MySQL: MySQLClientFileRootDirectory, else RemoteDatabaseFileRootDirectory
    // (each only when set and not empty), else /app/Web/public/File.
    // MS SQL: RemoteDatabaseFileRootDirectory when set (even empty), else
    // /app/Web/public/File.
    std::string GetFileRootDirectory() const;

    // "MRTU", "MTCP", "MASCII", "MQTT", "MRegister" (MySQL only); any other
    // prefix gives an empty set.
    ModuleFileSet GetModuleJsonFile(const std::string& prefix) const;
    ModuleFileSet GetRtuJsonFile() const;
    ModuleFileSet GetTcpJsonFile() const;
    ModuleFileSet GetAsciiJsonFile() const;
    ModuleFileSet GetMqttJsonFile() const;
    ModuleFileSet GetRegisterJsonFile() const;

    // The set of one kind from its files in order: a file that cannot be
    // opened leaves its key out, a file that does not parse (or is nested
    // too deep, exporter::kMaxJsonDepth) empties the whole set.
    static ModuleFileSet GetJsonObject(const std::vector<std::string>& paths);

    // The parsed connection file (IoT_Platform/MysqlConnection.json or
    // MsSqlConnection.json); null when it cannot be read, does not parse, is
    // nested too deep or is not a JSON object.
    nlohmann::json GetRemoteDatabaseJsonFile() const;

    // The connection file's object (an empty object when it cannot be
    // read) with the defaults "Layout" = "", "UseScalingValue" = false and
    // "FallbackValue" = "" filled in, reduced to the enabled connections
    // ("Enable" the boolean true) that have variables to export. Each kept
    // connection gets "RuntimeVariableName" (array), "RuntimeVariableType"
    // (runtime name to type label) and, MySQL only, "RuntimeVariableAlias"
    // (runtime name to column name: the alias, else the runtime name).
    nlohmann::json GetAllNeedMonitorData() const;
    // Removes the connections whose "RuntimeVariableName" is missing or empty.
    static void DeleteInvalidData(nlohmann::json& connections);

    // The collection of every module kind of the exporter, kind after kind
    // (MySQL: RTU, TCP, ASCII, MQTT, register; MS SQL: RTU, TCP, MQTT).
    MonitorCollection GetAllNeedMonitorVariableName(const ScalingSwitches& switches) const;
    // The collection of one kind ("MRTU", "MTCP", "MASCII", "MQTT", "MRegister").
    MonitorCollection GetNeedMonitorVariableName(const std::string& prefix, const ScalingSwitches& switches) const;

    // The runtime name of variable `variableKey` of module `moduleNumber`
    // (empty when none can be built) and whether it is the scaled form.
    static std::pair<std::string, bool> GetSingleRuntimeVariableName(const ModuleFileSet& files,
                                                                     const std::string& prefix,
                                                                     const std::string& moduleNumber,
                                                                     const std::string& variableKey, bool useScaling);
    // "ModuleName" of the first top-level member of Module.json that holds
    // the module as an object; empty when none does.
    static std::string GetModuleName(const nlohmann::json& moduleFile, const std::string& moduleNumber);
    // The variable's "VariableName" when it is a text, else empty.
    static std::string GetVariableName(const nlohmann::json& variableFile, const std::string& moduleNumber,
                                       const std::string& variableKey);

private:
    ModuleFileSet Load(const std::string& folder, const std::vector<std::string>& files) const;
    std::string MappingFile(const std::string& kind) const;

    LegacyExporter exporter;
    std::string root;
};

}  // namespace legacy
