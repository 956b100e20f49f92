/*
 * Works out which runtime variables go to which database connection, from JSON files below one
 * root folder. GetAllNeedMonitorData drives it: it reads the connections and notes their scaling
 * switches, then walks the mapping files of the exporter's module kinds. Recorded variables come
 * back as parallel lists of connection number, runtime name and type, which are folded into the
 * connection objects before connections without variables are dropped. The module files travel as
 * a set whose keys depend on the position of a path in the load list, and the exporter kind
 * decides the root, the file names and the kinds covered.
 */
#include "legacy/DatabaseJson.h"

#include "exporter_config/ModuleFiles.h"
#include "legacy/Common.h"

#include "platform/HostPath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace legacy {

namespace {

const char* const kDefaultRoot = "/app/Web/public/File";
// The order is a contract with the file lists passed to Load: the path at position i is stored
// under the key at position i.
const char* const kSetKeys[] = {"Module", "Variable", "DatabaseRecord", "ScalingVariable"};

bool setAndNotEmpty(const char* value)
{
    return value && *value;
}

// The target connection number of a mapping entry: the leading decimal
// integer of a text (blanks and sign allowed), the integer part of a JSON
// number; none for other types, texts without leading digits and numbers
// outside the signed 32-bit range.
std::optional<long long> connectionNumber(const nlohmann::json& index)
{
    if (index.is_string()) {
        const std::string& text = index.get_ref<const std::string&>();
        const char* begin = text.c_str();
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number. "12abc" gives 12, "abc" leaves end at begin and gives none.
        errno = 0;
        const long long value = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
            return std::nullopt;
        return value;
    }
    if (index.is_number_integer()) {
        // The parser stores non-negative integers as unsigned. They are compared as such because a
        // value above the signed 64-bit range would change when read as int64_t.
        if (index.is_number_unsigned()) {
            const auto value = index.get<uint64_t>();
            if (value > static_cast<uint64_t>(INT32_MAX))
                return std::nullopt;
            return static_cast<long long>(value);
        }
        const auto value = index.get<int64_t>();
        if (value < INT32_MIN || value > INT32_MAX)
            return std::nullopt;
        return value;
    }
    if (index.is_number_float()) {
        // Truncation goes toward zero and comes before the range check: 2.9 gives 2 and -2.9 gives
        // -2. The negated comparison also turns NaN away, which would pass a plain "less than or
        // greater than" test.
        const double value = std::trunc(index.get<double>());
        if (!(value >= INT32_MIN && value <= INT32_MAX))
            return std::nullopt;
        return static_cast<long long>(value);
    }
    return std::nullopt;
}

// Group of a variable key: the text before the first "-".
std::string groupOf(const std::string& key)
{
    // front() is valid here because SplitString returns at least one piece. "AI-Int16-3" gives
    // "AI", and a key without "-" is its own group.
    return Common::SplitString(key, "-").front();
}

// Type label of a variable key: between the first and the second "-" (to
// the end with one "-", the whole key with none).
std::string typeLabelOf(const std::string& key)
{
    const auto first = key.find('-');
    if (first == std::string::npos)
        return key;
    const auto second = key.find('-', first + 1);
    // With "AI-Int16-3", first is 2 and second is 8, so five characters from position 3 give
    // "Int16".
    return key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Packs a name and a value as the text of a one-member JSON object, because a collection holds
// plain texts. GetAllNeedMonitorData parses these texts again and merges them.
std::string oneMember(const std::string& name, const std::string& value)
{
    return nlohmann::json{{name, value}}.dump();
}

// Lookup that tolerates any JSON type: null when the value is not an object or lacks the key. The
// pointer refers into the object passed in, so it must not outlive that object.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json& fileOf(const ModuleFileSet& files, const char* key)
{
    // The shared JSON null stands for a file that is not in the set. Callers get a valid
    // reference, and member() then finds nothing in it, so a missing file needs no separate
    // branch.
    static const nlohmann::json empty;
    auto it = files.find(key);
    return it == files.end() ? empty : it->second;
}

// The scale variable name of an "AI"/"AO" variable whose scaling entry
// transforms; none when the entry is missing or does not transform.
std::optional<std::string> scaleVariableName(const ModuleFileSet& files, const std::string& moduleNumber,
                                             const std::string& variableKey)
{
    auto scaling = files.find("ScalingVariable");
    if (scaling == files.end())
        return std::nullopt;
    const nlohmann::json* module = member(scaling->second, moduleNumber);
    const nlohmann::json* entry = module ? member(*module, variableKey) : nullptr;
    if (!entry || !entry->is_object())
        return std::nullopt;
    // The flag must be the JSON boolean true; a text such as "true" leaves the variable unscaled.
    const nlohmann::json* transform = member(*entry, "TransformScaling");
    if (!transform || !transform->is_boolean() || !transform->get<bool>())
        return std::nullopt;
    const nlohmann::json* name = member(*entry, "ScaleVariableName");
    // A transforming entry without a usable name keeps the plain form.
    if (!name || !name->is_string())
        return std::nullopt;
    return name->get<std::string>();
}

}  // namespace

DatabaseJson::DatabaseJson(LegacyExporter exporter) : exporter(exporter)
{
    // GetFileRootDirectory reads the exporter kind, so that member must be set first. The root is
    // stored here, and the file loaders use the stored text instead of asking the environment
    // again.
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
        // Unlike the MySQL branch, a variable that is set but empty counts here: the root becomes
        // "" and the paths then start at "/".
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

// Picks the mapping file name for a kind: "Rtu" gives "RtuDalvrenVariable.json" for MS SQL and
// "RtuFerrunConnectionVariable.json" for MySQL. "Ascii" and "Mqtt" break the MySQL pattern and are
// handled before it.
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
    // The files must stay in the order of kSetKeys. Only the RTU and TCP lists have a fourth file,
    // so the other kinds have no scaling entries and keep plain names.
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
    std::vector<std::string> paths;
    for (const std::string& file : files)
        paths.push_back(root + "/" + folder + "/" + file);
    return GetJsonObject(paths);
}

// Reads the paths into a set. A file that cannot be opened just leaves its key out, but one that
// opens and fails to parse empties the whole set, so a kind is not exported from half-read data.
// Paths beyond the number of set keys are ignored.
ModuleFileSet DatabaseJson::GetJsonObject(const std::vector<std::string>& paths)
{
    ModuleFileSet set;
    const size_t count = std::min(paths.size(), std::size(kSetKeys));
    for (size_t i = 0; i < count; ++i) {
        std::ifstream stream(paths[i], std::ios::binary);
        if (!stream.is_open())
            continue;
        bool ok = false;
        std::string reason;
        nlohmann::json document = exporter::tryParseJson(stream, ok, reason, paths[i]);
        if (!ok)
            return {};
        // The key comes from the path's position, not from the number of files read so far, so a
        // missing variable file does not move the mapping file to another key.
        set[kSetKeys[i]] = std::move(document);
    }
    return set;
}

nlohmann::json DatabaseJson::GetRemoteDatabaseJsonFile() const
{
    const char* file = exporter == LegacyExporter::MySql ? "MysqlConnection.json" : "MsSqlConnection.json";
    bool ok = false;
    std::string reason;
    nlohmann::json document = exporter::tryParseJsonFile(root + "/IoT_Platform/" + file, ok, reason);
    // Failure to read and a document that is not an object both end as JSON null, which
    // GetAllNeedMonitorData replaces by an empty object.
    if (!ok || !document.is_object())
        return nullptr;
    return document;
}

nlohmann::json DatabaseJson::GetAllNeedMonitorData() const
{
    nlohmann::json connections = GetRemoteDatabaseJsonFile();
    if (!connections.is_object())
        connections = nlohmann::json::object();

    ScalingSwitches switches;
    for (auto& [number, connection] : connections.items()) {
        if (!connection.is_object())
            continue;
        if (!connection.contains("Layout"))
            connection["Layout"] = "";
        if (!connection.contains("UseScalingValue"))
            connection["UseScalingValue"] = false;
        if (!connection.contains("FallbackValue"))
            connection["FallbackValue"] = "";
        const nlohmann::json& scaling = connection["UseScalingValue"];
        // Every connection that is an object gets a switch, true or false. The mere presence of a
        // number is later used as the test for a known connection, so this loop must finish before
        // the variables are collected.
        switches[number] = scaling.is_boolean() && scaling.get<bool>();
    }

    MonitorCollection collection = GetAllNeedMonitorVariableName(switches);
    const bool withAlias = exporter == LegacyExporter::MySql;
    nlohmann::json aliases = nlohmann::json::object();
    // Aliases are merged by runtime name across all kinds; for a repeated name the later entry
    // wins. The list is separate from the three parallel ones because not every variable has an
    // alias.
    for (const std::string& entry : collection["RuntimeVariableAlias"])
        aliases.update(nlohmann::json::parse(entry, nullptr, false));

    const auto& indexes = collection["DatabaseIndex"];
    const auto& names = collection["RuntimeVariableName"];
    const auto& types = collection["RuntimeVariableType"];
    // Position i in the three lists describes one variable. The bounds on all three keep a shorter
    // list from being overrun.
    for (size_t i = 0; i < indexes.size() && i < names.size() && i < types.size(); ++i) {
        if (indexes[i].empty() || !connections.contains(indexes[i]))
            continue;
        nlohmann::json& connection = connections[indexes[i]];
        const nlohmann::json* enable = member(connection, "Enable");
        // Without a boolean true in "Enable" the connection collects no names here.
        if (!enable || !enable->is_boolean() || !enable->get<bool>())
            continue;
        const std::string& name = names[i];
        // The first push turns the absent member into an array, and update likewise turns an
        // absent member into an object. A name mapped twice to a connection is listed twice but
        // has one type member.
        connection["RuntimeVariableName"].push_back(name);
        connection["RuntimeVariableType"].update(nlohmann::json::parse(types[i]));
        if (withAlias) {
            const nlohmann::json* alias = member(aliases, name);
            // Each MySQL variable gets an alias, its own runtime name when none was configured, so
            // a reader of the result can look up any listed name.
            connection["RuntimeVariableAlias"][name] = alias ? *alias : nlohmann::json(name);
        }
    }
    DeleteInvalidData(connections);
    return connections;
}

void DatabaseJson::DeleteInvalidData(nlohmann::json& connections)
{
    // The keys are copied into a list first, because erasing from the object while iterating over
    // it would invalidate the iterator. Entries that are not objects have no names member and are
    // erased too.
    for (const std::string& key : Common::GetJsonKey(connections)) {
        const nlohmann::json* names = member(connections[key], "RuntimeVariableName");
        if (!names || names->empty())
            connections.erase(key);
    }
}

MonitorCollection DatabaseJson::GetAllNeedMonitorVariableName(const ScalingSwitches& switches) const
{
    const std::vector<std::string> kinds = exporter == LegacyExporter::MySql
                                               ? std::vector<std::string>{"MRTU", "MTCP", "MASCII", "MQTT", "MRegister"}
                                               : std::vector<std::string>{"MRTU", "MTCP", "MQTT"};
    MonitorCollection all;
    // Appending list by list keeps the parallel lists aligned, since each kind returns its index,
    // name and type lists with equal lengths. The order of the kinds sets the order of the
    // variables in the result.
    for (const std::string& kind : kinds)
        for (auto& [list, texts] : GetNeedMonitorVariableName(kind, switches))
            all[list].insert(all[list].end(), texts.begin(), texts.end());
    return all;
}

// Walks one kind's mapping, module number first and variable key second, and collects the
// variables marked for recording that point to a known connection. A missing mapping file or one
// that is not an object gives an empty collection.
MonitorCollection DatabaseJson::GetNeedMonitorVariableName(const std::string& prefix,
                                                           const ScalingSwitches& switches) const
{
    const ModuleFileSet files = GetModuleJsonFile(prefix);
    const nlohmann::json& mapping = fileOf(files, "DatabaseRecord");
    MonitorCollection collection;
    if (!mapping.is_object())
        return collection;
    for (const auto& [moduleNumber, variables] : mapping.items()) {
        if (!variables.is_object())
            continue;
        for (const auto& [variableKey, entry] : variables.items()) {
            const nlohmann::json* record = member(entry, "DatabaseRecord");
            const nlohmann::json* index = member(entry, "DatabaseIndex");
            if (!record || !record->is_boolean() || !record->get<bool>() || (index && *index == ""))
                continue;
            const std::optional<long long> number = index ? connectionNumber(*index) : std::nullopt;
            if (!number)
                continue;
            // Writing the number back as text normalizes it to the form of the connection keys: "
            // 07" is read as 7 and matches connection "7".
            const std::string n = std::to_string(*number);
            auto scaling = switches.find(n);
            if (scaling == switches.end())
                continue;
            const auto [name, scaled] =
                GetSingleRuntimeVariableName(files, prefix, moduleNumber, variableKey, scaling->second);
            // An empty name comes from a register variable without a usable name; the other kinds
            // always have at least their prefix.
            if (name.empty())
                continue;
            // These three pushes belong together: skipping one would shift every later variable
            // against its connection or type.
            collection["DatabaseIndex"].push_back(n);
            collection["RuntimeVariableName"].push_back(name);
            // A scaled variable is read through its scale variable, so its type is "Float"
            // whatever its key says; otherwise "AI-Int16-3" gives "Int16".
            collection["RuntimeVariableType"].push_back(oneMember(name, scaled ? "Float" : typeLabelOf(variableKey)));
            const nlohmann::json* alias = member(entry, "ColumnAlias");
            if (exporter == LegacyExporter::MySql && alias && alias->is_string() && !alias->get_ref<const std::string&>().empty())
                collection["RuntimeVariableAlias"].push_back(oneMember(name, alias->get<std::string>()));
        }
    }
    return collection;
}

// Builds the runtime name and tells whether it is the scaled form. For module 1 named "Pump", an
// MRTU key "AI-Int16-3" with variable "Level" gives "MRTU_No.1_Pump_AI.Level". With the
// connection's switch on and a transforming entry named "LevelReal" it gives
// "MRTU_No.1_Pump_AI_Scale.LevelReal" and true.
std::pair<std::string, bool> DatabaseJson::GetSingleRuntimeVariableName(const ModuleFileSet& files,
                                                                        const std::string& prefix,
                                                                        const std::string& moduleNumber,
                                                                        const std::string& variableKey,
                                                                        bool useScaling)
{
    const std::string variable = GetVariableName(fileOf(files, "Variable"), moduleNumber, variableKey);
    const nlohmann::json& modules = fileOf(files, "Module");
    if (prefix == "MRegister") {
        if (variable.empty())
            return {"", false};
        std::string moduleName = "UnknownModule";
        // Register modules sit directly under their number in the module file, while GetModuleName
        // expects one more level above the numbers. That is why this branch does its own lookup.
        const nlohmann::json* module = member(modules, moduleNumber);
        const nlohmann::json* name = module ? member(*module, "ModuleName") : nullptr;
        if (name && name->is_string())
            moduleName = name->get<std::string>();
        return {"Internal_No." + moduleNumber + "_" + moduleName + "." + variable, false};
    }
    const std::string head = prefix + "_No." + moduleNumber + "_" + GetModuleName(modules, moduleNumber) + "_";
    const std::string group = groupOf(variableKey);
    if ((group == "AI" || group == "AO") && useScaling) {
        // Both sides must agree: the connection asks for scaled values and the variable's own
        // entry transforms. If the entry gives no name, the plain form below is used.
        if (const auto scale = scaleVariableName(files, moduleNumber, variableKey))
            return {head + group + "_Scale." + *scale, true};
    }
    return {head + group + "." + variable, false};
}

std::string DatabaseJson::GetModuleName(const nlohmann::json& moduleFile, const std::string& moduleNumber)
{
    if (!moduleFile.is_object())
        return "";
    // The outer keys group the modules and are not compared. The first group that holds the number
    // as an object decides, even if its name is unusable; later groups are not searched.
    for (const auto& [key, members] : moduleFile.items()) {
        const nlohmann::json* module = member(members, moduleNumber);
        if (!module || !module->is_object())
            continue;
        const nlohmann::json* name = member(*module, "ModuleName");
        // A module name that is not a text counts as empty.
        return name && name->is_string() ? name->get<std::string>() : "";
    }
    return "";
}

std::string DatabaseJson::GetVariableName(const nlohmann::json& variableFile, const std::string& moduleNumber,
                                          const std::string& variableKey)
{
    // Each step tolerates a missing level: a null module or entry passes through to the empty
    // text.
    const nlohmann::json* module = member(variableFile, moduleNumber);
    const nlohmann::json* entry = module ? member(*module, variableKey) : nullptr;
    const nlohmann::json* name = entry ? member(*entry, "VariableName") : nullptr;
    return name && name->is_string() ? name->get<std::string>() : "";
}

}  // namespace legacy
