#include "legacy/DatabaseJson.h"

#include "platform/HostPath.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace legacy {

namespace {

const char* const kDefaultRoot = "/app/Web/public/File";
const char* const kSetKeys[] = {"Module", "Variable", "DatabaseRecord", "ScalingVariable"};

bool setAndNotEmpty(const char* value)
{
    return value && *value;
}

}  // namespace

DatabaseJson::DatabaseJson(LegacyExporter exporter) : exporter(exporter)
{
    root = GetFileRootDirectory();
}

std::string DatabaseJson::GetFileRootDirectory() const
{
    const char* remote = std::getenv("RemoteDatabaseFileRootDirectory");
    if (exporter == LegacyExporter::MySql) {
        const char* own = std::getenv("MySQLClientFileRootDirectory");
        if (setAndNotEmpty(own))
            return own;
        if (setAndNotEmpty(remote))
            return remote;
    } else if (remote) {
        return remote;
    }
    return platform::hostPath(kDefaultRoot);
}

ModuleFileSet DatabaseJson::GetModuleJsonFile(const std::string& prefix) const
{
    if (prefix == "MRTU")
        return GetRtuJsonFile();
    if (prefix == "MTCP")
        return GetTcpJsonFile();
    if (prefix == "MASCII")
        return GetAsciiJsonFile();
    if (prefix == "MQTT")
        return GetMqttJsonFile();
    if (prefix == "MRegister")
        return GetRegisterJsonFile();
    return {};
}

std::string DatabaseJson::MappingFile(const std::string& kind) const
{
    if (exporter == LegacyExporter::MsSql)
        return kind + "DalvrenVariable.json";
    if (kind == "Ascii")
        return "AsciiToRemoteDatabaseVariable.json";
    if (kind == "Mqtt")
        return "MqttFerrunVariable.json";
    return kind + "FerrunConnectionVariable.json";
}

ModuleFileSet DatabaseJson::GetRtuJsonFile() const
{
    return Load("RTU_Module", {"Module.json", "RtuVariable.json", MappingFile("Rtu"), "RtuScalingVariable.json"});
}

ModuleFileSet DatabaseJson::GetTcpJsonFile() const
{
    return Load("TCP_Module", {"Module.json", "TcpVariable.json", MappingFile("Tcp"), "TcpScalingVariable.json"});
}

ModuleFileSet DatabaseJson::GetAsciiJsonFile() const
{
    return Load("ASCII_Module", {"Module.json", "AsciiVariable.json", MappingFile("Ascii")});
}

ModuleFileSet DatabaseJson::GetMqttJsonFile() const
{
    return Load("MQTT_Module", {"Module.json", "MqttVariable.json", MappingFile("Mqtt")});
}

ModuleFileSet DatabaseJson::GetRegisterJsonFile() const
{
    // The MS SQL exporter has no register kind.
    if (exporter == LegacyExporter::MsSql)
        return {};
    return Load("Register_Module", {"Module.json", "RegisterVariable.json", MappingFile("Register")});
}

ModuleFileSet DatabaseJson::Load(const std::string& folder, const std::vector<std::string>& files) const
{
    std::vector<std::ifstream> streams;
    for (const std::string& file : files)
        streams.emplace_back(root + "/" + folder + "/" + file);
    return GetJsonObject(streams);
}

ModuleFileSet DatabaseJson::GetJsonObject(std::vector<std::ifstream>& streams)
{
    ModuleFileSet set;
    const size_t count = std::min(streams.size(), std::size(kSetKeys));
    for (size_t i = 0; i < count; ++i) {
        if (!streams[i].is_open())
            continue;
        nlohmann::json document = nlohmann::json::parse(streams[i], nullptr, false);
        if (document.is_discarded())
            return {};
        set[kSetKeys[i]] = std::move(document);
    }
    return set;
}

nlohmann::json DatabaseJson::GetRemoteDatabaseJsonFile() const
{
    const char* file = exporter == LegacyExporter::MySql ? "MysqlConnection.json" : "MsSqlConnection.json";
    std::ifstream stream(root + "/IoT_Platform/" + file);
    if (!stream.is_open())
        return nullptr;
    nlohmann::json document = nlohmann::json::parse(stream, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return nullptr;
    return document;
}

}  // namespace legacy
