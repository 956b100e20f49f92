// The configuration reader of the legacy exporters (MySQL and MS SQL):
// the configuration root, the files of the module folders with the
// exporter's own mapping file, and the exporter's connection file. It reads
// its files anew at every call, writes none and reports nothing: a missing
// file is left out, a malformed one empties its part.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace legacy {

enum class LegacyExporter { MySql, MsSql };

// The parsed files of one module folder under the keys "Module",
// "Variable", "DatabaseRecord" (the exporter's mapping file) and
// "ScalingVariable", by position in the folder's file list.
using ModuleFileSet = std::map<std::string, nlohmann::json>;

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

    // The set of one kind from its files opened in order: an unopened file
    // leaves its key out, a file that does not parse empties the whole set.
    static ModuleFileSet GetJsonObject(std::vector<std::ifstream>& streams);

    // The parsed connection file (IoT_Platform/MysqlConnection.json or
    // MsSqlConnection.json); null when it cannot be read, does not parse or
    // is not a JSON object.
    nlohmann::json GetRemoteDatabaseJsonFile() const;

private:
    ModuleFileSet Load(const std::string& folder, const std::vector<std::string>& files) const;
    std::string MappingFile(const std::string& kind) const;

    LegacyExporter exporter;
    std::string root;
};

}  // namespace legacy
