/*
 * Turns configuration folders into lists of points to write to InfluxDB, one list per connection
 * number. LoadFromPath reads the module folders and the connection file and parses mapping files
 * into tables. ParseConnectionsFromLoaded then turns the stored connection document into settings,
 * and BuildPointsByConnection joins mappings, settings and variable files into named points.
 * Loading does not run these two steps; connections have to come first, because a point's name
 * depends on its connection's UseScalingValue. PointsFor hands out the finished lists.
 */
#include "exporter_config/InfluxConfig.h"

#include "exporter_config/JsonMembers.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace exporter {

namespace {

const char* const kMappingSuffix = "MirelleVariable.json";

// Kinds other than the three tested get the MQTT prefix. "Register" does not come through here:
// its names are built in GetRealNameFor, and GetScalingNameFor refuses it.
std::string prefixFor(const std::string& kind)
{
    if (kind == "Rtu")
        return "MRTU";
    if (kind == "Tcp")
        return "MTCP";
    if (kind == "Ascii")
        return "MASCII";
    return "MQTT";
}

// Names the line protocol cannot carry unescaped, or that the server
// reserves, are not taken from the files. Nor is a measurement that cannot
// be written: one beginning with "#" makes its lines comments, and servers
// differ in whether the doubled backslash a trailing backslash is written
// with reads as one.
bool validMeasurement(const std::string& text)
{
    return !text.empty() && text.size() <= 128 && text[0] != '_' && text[0] != '#' && text.back() != '\\' &&
           text.find_first_of(" \t\r\n,") == std::string::npos;
}

// Refuses "," and "=", which separate tags and their parts in the line protocol, and the
// backslash, its escape character. Empty text fails as well.
bool validTagValue(const std::string& text)
{
    return !text.empty() && text.size() <= 256 && text.find_first_of(" \t\r\n,=\\") == std::string::npos;
}

// Tag keys follow the rules for tag values, with a limit of 128 instead of 256 bytes. Empty text
// passes the tests made here and is refused by validTagValue.
bool validTagKey(const std::string& text)
{
    return text.size() <= 128 && text != "time" && (text.empty() || text[0] != '_') && validTagValue(text);
}

// Reads into a local text so that a refused value leaves `target` at its default. A missing member
// reaches `valid` as empty text, which the checks passed in here refuse.
void readValidText(const nlohmann::json& object, const char* key, bool (*valid)(const std::string&), std::string& target)
{
    std::string text;
    readText(object, key, text);
    if (valid(text))
        target = text;
}

// A number (its integer part), or a text that begins with decimal digits.
std::uint64_t readInterval(const nlohmann::json& object)
{
    const nlohmann::json* value = member(object, "IntervalSeconds");
    if (!value)
        return 0;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_float()) {
        const double number = std::trunc(value->get<double>());
        // Casting a double outside the target's range is undefined, hence the bounds: 1.8e19 lies
        // just under 2^64, about 1.845e19. A value of 60.9 gives 60; 0.5, negative and non-finite
        // numbers give 0.
        return std::isfinite(number) && number > 0 && number < 1.8e19 ? static_cast<std::uint64_t>(number) : 0;
    }
    if (value->is_string()) {
        const std::string text = value->get<std::string>();
        // strtoull would accept a sign and turn "-1" into a huge number, so the first character
        // must be a digit. Reading stops at the first non-digit: "30s" gives 30.
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
            return 0;
        return std::strtoull(text.c_str(), nullptr, 10);
    }
    return 0;  // negative integers and other types
}

// "DatabaseIndex": integer, or decimal text; anything else gives 0.
int readDatabaseIndex(const nlohmann::json& entry)
{
    const nlohmann::json* value = member(entry, "DatabaseIndex");
    int index = 0;
    if (value && value->is_number_integer()) {
        // Read wide first, so that 3000000000, which does not fit an int, is noticed and leaves
        // the index at 0.
        const auto wide = value->get<long long>();
        if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max())
            index = static_cast<int>(wide);
    } else if (value && value->is_string() && !parseDecimalInt(value->get<std::string>(), index)) {
        index = 0;
    }
    return index;
}

}  // namespace

// An invalid RTU, TCP, ASCII or MQTT folder adds text to `error_` and loading goes on, so the
// returned true says nothing about success. The connection document stays raw until
// ParseConnectionsFromLoaded.
bool InfluxConfig::LoadFromPath(const std::string& root)
{
    root_ = root;
    rtu_ = LoadModule(root + "/RTU_Module", "Rtu", true, kMappingSuffix);
    tcp_ = LoadModule(root + "/TCP_Module", "Tcp", true, kMappingSuffix);
    ascii_ = LoadModule(root + "/ASCII_Module", "Ascii", false, kMappingSuffix);
    mqtt_ = LoadModule(root + "/MQTT_Module", "Mqtt", false, kMappingSuffix);
    register_ = LoadModule(root + "/Register_Module", "Register", false, kMappingSuffix);
    if (!rtu_.valid)
        error_ += "RTU module invalid; ";
    if (!tcp_.valid)
        error_ += "TCP module invalid; ";
    if (!ascii_.valid)
        error_ += "ASCII module invalid; ";
    if (!mqtt_.valid)
        error_ += "MQTT module invalid; ";

    LoadInfluxConnectionFromPath(root);

    // `kinds` runs parallel to `mappings` and must keep its order: the kind stored in each mapping
    // later selects the files its name is looked up in.
    const std::pair<const ModuleFiles*, MappingTable*> mappings[] = {
        {&rtu_, &rtuMappings_}, {&tcp_, &tcpMappings_}, {&mqtt_, &mqttMappings_}, {&register_, &registerMappings_}};
    const char* const kinds[] = {"Rtu", "Tcp", "Mqtt", "Register"};
    for (size_t i = 0; i < 4; ++i) {
        if (mappings[i].first->mapping.is_object())
            ParseGlobalMappingsFromJson(mappings[i].first->mapping, *mappings[i].second, kinds[i]);
    }
    return true;
}

bool InfluxConfig::LoadInfluxConnectionFromPath(const std::string& root)
{
    const std::string path = withSlash(root) + "IoT_Platform/InfluxDBConnection.json";
    bool ok = false;
    std::string reason;
    connectionDocument_ = tryParseJsonFile(path, ok, reason);
    if (!ok)
        error_ += "InfluxDBConnection.json load/parse failed: " + path + " -> " + reason;
    return ok;
}

// Rebuilds the connections from the stored document, so it has to run again after a reload.
// Entries that do not fit are skipped without failing the rest.
bool InfluxConfig::ParseConnectionsFromLoaded()
{
    connections_.clear();
    if (!connectionDocument_.is_object())
        return false;
    try {
        for (const auto& [key, value] : connectionDocument_.items()) {
            InfluxConnection connection;
            // The key is the number that mapping entries refer to by DatabaseIndex, so "2" becomes
            // connection 2 while "main" is skipped.
            if (!parseDecimalInt(key, connection.Number) || !value.is_object())
                continue;
            readText(value, "IdentificationName", connection.IdentificationName);
            readText(value, "Host", connection.Host);
            connection.Port = JsonValueToString(value, "Port", "");
            readText(value, "Token", connection.Token);
            readText(value, "Org", connection.Org);
            readText(value, "Bucket", connection.Bucket);
            readValidText(value, "Measurement", validMeasurement, connection.Measurement);
            readText(value, "DatabaseMode", connection.DatabaseMode);
            connection.IntervalSeconds = readInterval(value);
            readBool(value, "Enable", connection.Enable);
            readBool(value, "SaveData", connection.SaveData);
            readBool(value, "UseScalingValue", connection.UseScalingValue);
            // Keys of equal value, such as "01" and "1", share one entry. The document is walked
            // in text order, so "1" comes later and wins.
            connections_[connection.Number] = std::move(connection);
        }
    } catch (const std::exception& error) {
        error_ = std::string("ParseConnectionsFromLoaded exception: ") + error.what();
        return false;
    }
    return true;
}

// Replaces the content of `table`, skipping modules and entries that do not fit. Points reflect
// the new mappings only after the next BuildPointsByConnection.
bool InfluxConfig::ParseGlobalMappingsFromJson(const nlohmann::json& document, MappingTable& table, const std::string& kind)
{
    table.clear();
    if (!document.is_object())
        return false;
    try {
        for (const auto& [moduleKey, entries] : document.items()) {
            int moduleNumber = 0;
            if (!parseDecimalInt(moduleKey, moduleNumber) || !entries.is_object())
                continue;
            auto& module = table[moduleNumber];
            for (const auto& [variableKey, entry] : entries.items()) {
                if (!entry.is_object())
                    continue;
                MappingInfo info;
                info.Kind = kind;
                info.VariableKey = variableKey;
                info.ModuleNumber = moduleNumber;
                info.DatabaseIndex = readDatabaseIndex(entry);
                readBool(entry, "DatabaseRecord", info.DatabaseRecord);
                readText(entry, "ColumnAlias", info.ColumnAlias);
                readValidText(entry, "TagKey", validTagKey, info.TagKey);
                readValidText(entry, "TagValue", validTagValue, info.TagValue);
                module[variableKey] = std::move(info);
            }
        }
    } catch (const std::exception& error) {
        error_ = std::string("ParseGlobalMappingsFromJson exception: ") + error.what();
        return false;
    }
    return true;
}

void InfluxConfig::BuildPointsByConnection()
{
    pointsByConnection_.clear();
    // Stands in for a connection number without an entry: its points are still built and filed
    // under that number, named by the default scaling choice.
    const InfluxConnection defaults;
    for (const MappingTable* table : {&rtuMappings_, &tcpMappings_, &mqttMappings_, &registerMappings_}) {
        for (const auto& [moduleNumber, entries] : *table) {
            for (const auto& [variableKey, mapping] : entries) {
                if (!mapping.DatabaseRecord)
                    continue;
                const auto connection = connections_.find(mapping.DatabaseIndex);
                const auto [name, found] =
                    ResolveVariableNameForPoint(connection == connections_.end() ? defaults : connection->second, mapping);
                // An empty name means that the variable did not resolve, as for a Register
                // variable without a text VariableName. The point is dropped even when it has an
                // alias.
                if (name.empty())
                    continue;
                PointSpec point;
                point.DatabaseIndex = mapping.DatabaseIndex;
                point.RuntimeName = name;
                point.FieldKey = mapping.ColumnAlias.empty() ? name : mapping.ColumnAlias;
                if (point.FieldKey.find_first_of("\r\n") != std::string::npos) {
                    // A line break ends a line wherever it stands: no
                    // escape can carry it in a name.
                    error_ += "field key with a line break left out: " + variableKey + "; ";
                    continue;
                }
                // Register points keep the default tag and string settings. For the other kinds
                // the key tells the type: "Temp-String-1" is a text point, "Temp-String" without a
                // second dash is not.
                if (mapping.Kind != "Register") {
                    point.TagKey = mapping.TagKey;
                    point.TagValue = mapping.TagValue;
                    point.IsString = variableKey.find("-String-") != std::string::npos;
                }
                pointsByConnection_[mapping.DatabaseIndex].push_back(std::move(point));
            }
        }
    }
}

// The shared empty list is static because a reference to it leaves the function. A reference to a
// filled list holds only until the points are rebuilt.
const std::vector<InfluxConfig::PointSpec>& InfluxConfig::PointsFor(int number) const
{
    static const std::vector<PointSpec> none;
    const auto it = pointsByConnection_.find(number);
    return it == pointsByConnection_.end() ? none : it->second;
}

const ModuleFiles* InfluxConfig::filesFor(const std::string& kind) const
{
    if (kind == "Rtu")
        return &rtu_;
    if (kind == "Tcp")
        return &tcp_;
    if (kind == "Ascii")
        return &ascii_;
    if (kind == "Mqtt")
        return &mqtt_;
    if (kind == "Register")
        return &register_;
    return nullptr;
}

// The module file holds links, each mapping module numbers to module objects, so the number is
// looked up in one link after another. The first text ModuleName wins; a missing or non-text one
// lets the search go on.
std::string InfluxConfig::moduleName(const ModuleFiles& files, const std::string& moduleNumber) const
{
    if (files.module.is_object()) {
        for (const auto& link : files.module) {
            const nlohmann::json* text = memberPath(link, moduleNumber, "ModuleName");
            if (text && text->is_string())
                return text->get<std::string>();
        }
    }
    return "UnknownModule";
}

// After LoadFromPath only "Rtu" and "Tcp" can give true: the other folders are loaded without a
// scaling file, and a null document has no entries.
bool InfluxConfig::IsVariableScalingUsed(const std::string& kind, const std::string& moduleNumber,
                                         const std::string& variableKey) const
{
    const ModuleFiles* files = filesFor(kind);
    if (!files || kind == "Register")
        return false;
    return scalingTransformOn(*files, moduleNumber, variableKey);
}

// For kind "Rtu", module "3" named "Pump", key "Temp-Float-1" and VariableName "Inlet" the result
// is "MRTU_No.3_Pump_Temp.Inlet". Without a text VariableName the whole key takes the place of
// "Inlet", except for Register.
InfluxConfig::NameResult InfluxConfig::GetRealNameFor(const std::string& kind, const std::string& moduleNumber,
                                                      const std::string& variableKey) const
{
    const ModuleFiles* files = filesFor(kind);
    if (!files)
        return {"", false};
    const nlohmann::json* entry = memberPath(files->variables, moduleNumber, variableKey);
    const nlohmann::json* text = entry ? member(*entry, "VariableName") : nullptr;
    const bool named = text && text->is_string();

    // Register names look like "Internal_No.3_Pump.Inlet" and need a VariableName. Their module
    // file is keyed directly by module number, one level flatter than the links moduleName walks.
    if (kind == "Register") {
        if (!named)
            return {"", false};
        const nlohmann::json* module = memberPath(files->module, moduleNumber, "ModuleName");
        const std::string moduleText = module && module->is_string() ? module->get<std::string>() : "UnknownModule";
        return {"Internal_No." + moduleNumber + "_" + moduleText + "." + text->get<std::string>(), true};
    }
    const std::string variableName = named ? text->get<std::string>() : variableKey;
    return {prefixFor(kind) + "_No." + moduleNumber + "_" + moduleName(*files, moduleNumber) + "_" +
                variableKeyGroup(variableKey) + "." + variableName,
            true};
}

// Built like the real name with "_Scale" after the group, for example
// "MRTU_No.3_Pump_Temp_Scale.InletBar". An empty result makes resolvePointName fall back to the
// real name.
InfluxConfig::NameResult InfluxConfig::GetScalingNameFor(const std::string& kind, const std::string& moduleNumber,
                                                         const std::string& variableKey) const
{
    const ModuleFiles* files = filesFor(kind);
    if (!files || kind == "Register")
        return {"", false};
    const nlohmann::json* scaleName = scaleVariableName(*files, moduleNumber, variableKey);
    if (!scaleName)
        return {"", false};
    return {prefixFor(kind) + "_No." + moduleNumber + "_" + moduleName(*files, moduleNumber) + "_" +
                variableKeyGroup(variableKey) + "_Scale." + scaleName->get<std::string>(),
            true};
}

InfluxConfig::NameResult InfluxConfig::ResolveVariableNameForPoint(const InfluxConnection& connection,
                                                                   const MappingInfo& mapping) const
{
    return resolvePointName(*this, connection.UseScalingValue, mapping);
}

}  // namespace exporter
