/*
 * Turns configuration folders into the columns each PostgreSQL connection writes. LoadFromPath
 * reads the module folders and the connection file and fills one mapping table per kind.
 * ParseConnectionsFromLoaded then makes the connection list, and BuildPointsByConnection joins
 * tables, connections and variable files into points with column, run-time name and type.
 * Connections must be parsed before points are built, since a mapping whose connection is not in
 * the list gives no point. JsonValueToString also lives here, though the InfluxDB configuration
 * uses it too.
 */
#include "exporter_config/PostgreSQLConfig.h"

#include "exporter_config/JsonMembers.h"

#include <cmath>
#include <limits>

namespace exporter {

namespace {

const char* const kMappingSuffix = "GandryVariable.json";

std::string prefixFor(const std::string& kind)
{
    if (kind == "Rtu")
        return "MRTU";
    if (kind == "Tcp")
        return "MTCP";
    return "MQTT";
}

// A mapping key read as text: absent gives `target` unchanged; false when
// the key holds another type.
bool readMappingText(const nlohmann::json& entry, const char* key, std::string& target)
{
    const nlohmann::json* value = member(entry, key);
    if (!value)
        return true;
    if (!value->is_string())
        return false;
    target = value->get<std::string>();
    return true;
}

// "DatabaseIndex": integer or decimal text; absent or "" gives -1.
bool readDatabaseIndex(const nlohmann::json& entry, int& index)
{
    // Set before the first return, so that absent and empty values leave a defined index.
    index = -1;
    const nlohmann::json* value = member(entry, "DatabaseIndex");
    if (!value)
        return true;
    if (value->is_number_integer()) {
        const auto wide = value->get<long long>();
        if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
            return false;
        index = static_cast<int>(wide);
        return true;
    }
    if (value->is_string()) {
        const std::string text = value->get<std::string>();
        // A failed parse leaves the -1 in place, but the false returned here makes the caller drop
        // the entry.
        return text.empty() || parseDecimalInt(text, index);
    }
    return false;
}

}  // namespace

std::string JsonValueToString(const nlohmann::json& document, const std::string& key, const std::string& fallback)
{
    const nlohmann::json* value = member(document, key);
    if (!value)
        return fallback;
    if (value->is_string())
        return value->get<std::string>();
    // is_number_integer is true for unsigned values too, so they are taken first; read as signed,
    // numbers above the signed 64-bit maximum would come out negative.
    if (value->is_number_unsigned())
        return std::to_string(value->get<unsigned long long>());
    if (value->is_number_integer())
        return std::to_string(value->get<long long>());
    if (value->is_number_float()) {
        // A port of 5432.9 gives "5432". The bound 9.2e18 lies just under 2^63, about 9.223e18,
        // past which the cast would be undefined.
        const double number = std::trunc(value->get<double>());
        // Out of range of a 64-bit integer (or not finite) cannot be cut to one.
        if (std::isfinite(number) && std::fabs(number) < 9.2e18)
            return std::to_string(static_cast<long long>(number));
    }
    return fallback;
}

// Clears the error text first, so it describes this load only. Neither the connection list nor the
// points are rebuilt here: ParseConnectionsFromLoaded and then BuildPointsByConnection have to
// follow.
bool PostgreSQLConfig::LoadFromPath(const std::string& root)
{
    error_.clear();
    root_ = root;
    rtu_ = LoadModule(root + "/RTU_Module", "Rtu", true, kMappingSuffix);
    tcp_ = LoadModule(root + "/TCP_Module", "Tcp", true, kMappingSuffix);
    mqtt_ = LoadModule(root + "/MQTT_Module", "Mqtt", false, kMappingSuffix);
    if (!rtu_.valid)
        error_ += "RTU module invalid; ";
    if (!tcp_.valid)
        error_ += "TCP module invalid; ";
    if (!mqtt_.valid)
        error_ += "MQTT module invalid; ";

    LoadPostgreSQLConnectionFromPath(root + "/IoT_Platform");

    // The mapping files were read with their module folders.
    for (const char* kind : {"Rtu", "Tcp", "Mqtt"}) {
        // filesFor gives null for an unknown kind, so dereferencing it relies on the loop naming
        // only kinds it knows.
        const ModuleFiles& files = *filesFor(kind);
        if (!files.mapping.is_null())
            ParseGlobalMappingsFromJson(files.mapping, *tableFor(kind), kind);
    }
    return true;
}

// A failed read leaves the stored document null, from which ParseConnectionsFromLoaded makes an
// empty list.
bool PostgreSQLConfig::LoadPostgreSQLConnectionFromPath(const std::string& iotPlatformDirectory)
{
    bool ok = false;
    std::string reason;
    connectionDocument_ = tryParseJsonFile(iotPlatformDirectory + "/PostgreSQLConnection.json", ok, reason);
    if (!ok)
        error_ += "Failed to load PostgreSQLConnection.json: " + reason;
    return ok;
}

// Replaces the list. A document that is not an object counts as "no connections" and still returns
// true; the load failure itself was reported earlier through the error text.
bool PostgreSQLConfig::ParseConnectionsFromLoaded()
{
    connections_.clear();
    if (!connectionDocument_.is_object())
        return true;
    for (const auto& [key, value] : connectionDocument_.items()) {
        // A member that is not an object holds no settings; it is skipped.
        if (!value.is_object())
            continue;
        PostgreSQLConnection connection;
        if (!parseDecimalInt(key, connection.Number))
            connection.Number = -1;
        readText(value, "IdentificationName", connection.IdentificationName);
        readText(value, "Driver", connection.Driver);
        readText(value, "Host", connection.Host);
        // The port may be a number or text in the file: 5433 and "5433" give the same string, and
        // a missing one gives "5432".
        connection.Port = JsonValueToString(value, "Port", "5432");
        readText(value, "Username", connection.Username);
        readText(value, "Password", connection.Password);
        readText(value, "Database", connection.Database);
        readText(value, "Table", connection.Table);
        readBool(value, "Enable", connection.Enable);
        readBool(value, "SaveData", connection.SaveData);
        // Only an integer that fits an int replaces the default of 300 seconds; 60.5 or "60"
        // leaves it as it is.
        if (const nlohmann::json* interval = member(value, "IntervalSeconds");
            interval && interval->is_number_integer()) {
            const auto wide = interval->get<long long>();
            if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max())
                connection.IntervalSeconds = static_cast<int>(wide);
        }
        readText(value, "DatabaseMode", connection.DatabaseMode);
        readText(value, "Layout", connection.Layout);
        readBool(value, "UseScalingValue", connection.UseScalingValue);
        // is_number accepts integers and fractions alike, so both 1 and 0.5 work as a deadband.
        if (const nlohmann::json* deadband = member(value, "Deadband"); deadband && deadband->is_number())
            connection.Deadband = deadband->get<double>();
        readText(value, "DateTimeFormat", connection.DateTimeFormat);
        connections_.push_back(std::move(connection));
    }
    return true;
}

// Adds to `table` without clearing it, and an entry already there under the same module and key is
// replaced. When a malformed entry ends the parse with false, the entries stored before it stay.
bool PostgreSQLConfig::ParseGlobalMappingsFromJson(const nlohmann::json& document, MappingTable& table, const std::string& kind)
{
    if (!document.is_object())
        return false;
    for (const auto& [moduleKey, entries] : document.items()) {
        // Stricter than for connections: a module key that is not a number, say "main", ends the
        // whole parse instead of being skipped.
        int moduleNumber = 0;
        if (!parseDecimalInt(moduleKey, moduleNumber) || !entries.is_object())
            return false;
        for (const auto& [variableKey, entry] : entries.items()) {
            if (!entry.is_object())
                return false;
            MappingInfo info;
            info.Kind = kind;
            info.VariableKey = variableKey;
            info.ModuleNumber = moduleNumber;
            if (!readMappingText(entry, "DatabaseType", info.DatabaseType) || !readMappingText(entry, "ColumnAlias", info.ColumnAlias))
                return false;
            if (const nlohmann::json* record = member(entry, "DatabaseRecord")) {
                if (!record->is_boolean())
                    return false;
                info.DatabaseRecord = record->get<bool>();
            }
            // An unusable index drops this one entry and the parse goes on, unlike a wrong type in
            // the fields above.
            if (!readDatabaseIndex(entry, info.DatabaseIndex))
                continue;
            table[moduleNumber][variableKey] = std::move(info);
        }
    }
    return true;
}

// A null document leaves its table untouched and does not count as a failure. The points are
// rebuilt even when a parse failed, from whatever the tables then hold, so the connections must be
// parsed before this call.
bool PostgreSQLConfig::ParseGlobalMappings(const nlohmann::json& rtu, const nlohmann::json& tcp, const nlohmann::json& mqtt)
{
    bool ok = true;
    // The parse stands left of `&&` so that it runs even when an earlier one failed; the other way
    // round, one bad document would keep later ones from being read.
    if (!rtu.is_null())
        ok = ParseGlobalMappingsFromJson(rtu, rtuMappings_, "Rtu") && ok;
    if (!tcp.is_null())
        ok = ParseGlobalMappingsFromJson(tcp, tcpMappings_, "Tcp") && ok;
    if (!mqtt.is_null())
        ok = ParseGlobalMappingsFromJson(mqtt, mqttMappings_, "Mqtt") && ok;
    BuildPointsByConnection();
    return ok;
}

// Works through RTU, TCP and MQTT in that order, each by module number and then by variable key,
// as the maps are sorted. The same files therefore give a connection its points in the same order.
// It has to run again whenever connections or mappings change.
void PostgreSQLConfig::BuildPointsByConnection()
{
    pointsByConnection_.clear();
    for (const MappingTable* table : {&rtuMappings_, &tcpMappings_, &mqttMappings_}) {
        for (const auto& [moduleNumber, entries] : *table) {
            for (const auto& [variableKey, mapping] : entries) {
                if (!mapping.DatabaseRecord)
                    continue;
                const PostgreSQLConnection* connection = nullptr;
                // The first connection with the number wins. Keys "01" and "1" both parse to 1,
                // and "01" comes first in the document's text order.
                for (const auto& candidate : connections_) {
                    if (candidate.Number == mapping.DatabaseIndex) {
                        connection = &candidate;
                        break;
                    }
                }
                if (!connection)
                    continue;
                const auto [name, found] = ResolveVariableNameForPoint(*connection, mapping);
                // An alias is enough to keep the column: the point then goes in with an empty
                // RuntimeName. With neither alias nor name there is nothing to call the column, so
                // it is left out.
                if (mapping.ColumnAlias.empty() && !found)
                    continue;
                PointSpec point;
                point.DatabaseIndex = mapping.DatabaseIndex;
                point.ColumnName = mapping.ColumnAlias.empty() ? name : mapping.ColumnAlias;
                point.RuntimeName = found ? name : std::string();
                // The type follows the connection's scaling choice, so one variable can be "Float"
                // for one connection and have its key's type for another.
                point.TypeName = GetVariableType(mapping.Kind, std::to_string(moduleNumber), variableKey, connection->UseScalingValue);
                pointsByConnection_[mapping.DatabaseIndex].push_back(std::move(point));
            }
        }
    }
}

const ModuleFiles* PostgreSQLConfig::filesFor(const std::string& kind) const
{
    if (kind == "Rtu")
        return &rtu_;
    if (kind == "Tcp")
        return &tcp_;
    if (kind == "Mqtt")
        return &mqtt_;
    return nullptr;
}

// Falls back to the MQTT table for any other kind, where filesFor gives null; callers pass only
// the three known kinds.
PostgreSQLConfig::MappingTable* PostgreSQLConfig::tableFor(const std::string& kind)
{
    if (kind == "Rtu")
        return &rtuMappings_;
    if (kind == "Tcp")
        return &tcpMappings_;
    return &mqttMappings_;
}

// MQTT variables are not scaled after LoadFromPath, because that folder is loaded without a
// scaling file.
bool PostgreSQLConfig::IsVariableScalingUsed(const std::string& kind, const std::string& moduleNumber,
                                             const std::string& variableKey) const
{
    const ModuleFiles* files = filesFor(kind);
    if (!files)
        return false;
    return scalingTransformOn(*files, moduleNumber, variableKey);
}

// The first link that holds the module number decides. If its module has no "ModuleName", the name
// stays "UnknownModule" and later links are not searched.
bool PostgreSQLConfig::moduleName(const ModuleFiles& files, const std::string& moduleNumber, std::string& name) const
{
    name = "UnknownModule";
    if (!files.module.is_object())
        return true;
    for (const auto& link : files.module) {
        const nlohmann::json* module = member(link, moduleNumber);
        if (!module)
            continue;
        const nlohmann::json* text = member(*module, "ModuleName");
        if (!text)
            return true;
        // Non-text names are treated as an error rather than as unknown, so both name builders
        // give "not found" for the module's variables.
        if (!text->is_string())
            return false;
        name = text->get<std::string>();
        return true;
    }
    return true;
}

// Kind "Tcp", module "2" named "Boiler", key "Level-Int-4" and VariableName "Tank" give
// "MTCP_No.2_Boiler_Level.Tank". Without a VariableName the whole key ends the name,
// "Level.Level-Int-4"; one that is not text makes the lookup fail.
PostgreSQLConfig::NameResult PostgreSQLConfig::GetRealNameFor(const std::string& kind, const std::string& moduleNumber,
                                                              const std::string& variableKey) const
{
    const ModuleFiles* files = filesFor(kind);
    if (!files)
        return {"", false};
    std::string variableName = variableKey;
    if (const nlohmann::json* entry = memberPath(files->variables, moduleNumber, variableKey)) {
        if (const nlohmann::json* text = member(*entry, "VariableName")) {
            if (!text->is_string())
                return {"", false};
            variableName = text->get<std::string>();
        }
    }
    std::string module;
    if (!moduleName(*files, moduleNumber, module))
        return {"", false};
    return {prefixFor(kind) + "_No." + moduleNumber + "_" + module + "_" + variableKeyGroup(variableKey) + "." + variableName, true};
}

// Differs from the real name in the "_Scale" after the group and in having no fallback to the key:
// without a text ScaleVariableName it gives an empty name, and resolvePointName turns to the real
// one.
PostgreSQLConfig::NameResult PostgreSQLConfig::GetScalingNameFor(const std::string& kind, const std::string& moduleNumber,
                                                                 const std::string& variableKey) const
{
    const ModuleFiles* files = filesFor(kind);
    if (!files)
        return {"", false};
    const nlohmann::json* scaleName = scaleVariableName(*files, moduleNumber, variableKey);
    if (!scaleName)
        return {"", false};
    std::string module;
    if (!moduleName(*files, moduleNumber, module))
        return {"", false};
    return {prefixFor(kind) + "_No." + moduleNumber + "_" + module + "_" + variableKeyGroup(variableKey) + "_Scale." +
                scaleName->get<std::string>(),
            true};
}

PostgreSQLConfig::NameResult PostgreSQLConfig::ResolveVariableNameForPoint(const PostgreSQLConnection& connection,
                                                                           const MappingInfo& mapping) const
{
    return resolvePointName(*this, connection.UseScalingValue, mapping);
}

// Tries the sources in order: scaling, the type word in the key, "VariableType" in the variable
// file, then "Text". "Level-Int-4" gives "Int" from the key alone, while "Level-4" has one dash
// and therefore no type word, so the variable file is asked.
std::string PostgreSQLConfig::GetVariableType(const std::string& kind, const std::string& moduleNumber,
                                              const std::string& variableKey, bool useScaling) const
{
    const ModuleFiles* files = filesFor(kind);
    if (!files)
        return "Text";
    // Must come before the key's type word, or a scaled "Level-Int-4" would be given as "Int".
    if (useScaling && IsVariableScalingUsed(kind, moduleNumber, variableKey))
        return "Float";
    std::string typeWord = variableKeyTypeWord(variableKey);
    if (!typeWord.empty())
        return typeWord;
    const nlohmann::json* entry = memberPath(files->variables, moduleNumber, variableKey);
    const nlohmann::json* type = entry ? member(*entry, "VariableType") : nullptr;
    return type && type->is_string() ? type->get<std::string>() : "Text";
}

}  // namespace exporter
