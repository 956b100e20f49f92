// The module folders under the exporters' configuration root: one folder
// per field-bus module kind, each holding a module file, a variable file,
// one mapping file per exporter and (for RTU and TCP) a scaling file. The
// loader never fails as a whole: a missing or malformed file leaves its
// document null and adds a line to the folder's problem list.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace exporter {

// Deepest nesting of objects and arrays a configuration file may have (the
// files use a handful of levels); a deeper file is refused whole.
constexpr int kMaxJsonDepth = 64;

// Parses the whole opened stream as one JSON document. Clears `ok` and
// `reason` first; on failure returns null and sets `reason` to "file not
// open", "file is empty" (length 0), "nested deeper than 64 levels" or the
// parser's message. A refused nesting is also told on standard error,
// naming the file by `name`.
nlohmann::json tryParseJson(std::ifstream& stream, bool& ok, std::string& reason, const std::string& name);

// Opens `path` and parses it with tryParseJson.
nlohmann::json tryParseJsonFile(const std::string& path, bool& ok, std::string& reason);

struct ModuleFiles {
    nlohmann::json module;     // Module.json
    nlohmann::json variables;  // <Kind>Variable.json
    nlohmann::json mapping;    // <Kind><mappingSuffix>
    nlohmann::json scaling;    // <Kind>ScalingVariable.json (null without scaling)
    bool valid = false;        // module and variable file both parsed
    std::string directory;
    std::vector<std::string> errors;
};

// Reads folder `directory` of kind `kind` ("Rtu", "Tcp", "Mqtt", ...).
// `mappingSuffix` names the exporter's mapping file, e.g.
// "GandryVariable.json" gives <directory>/<kind>GandryVariable.json.
// With scaling the scaling file is read and a missing mapping file counts
// as required ("Mapping: ") rather than optional ("Mapping (optional): ").
ModuleFiles LoadModule(const std::string& directory, const std::string& kind, bool withScaling,
                       const std::string& mappingSuffix);

// A variable key is group "-" type word "-" rest. The group is the part
// before the first "-" (the whole key when it has none or begins with one);
// the type word lies between the first and the last "-" (empty when the key
// holds fewer than two).
std::string variableKeyGroup(const std::string& key);
std::string variableKeyTypeWord(const std::string& key);

// Decimal text to int; false unless the whole text is a number in range.
bool parseDecimalInt(const std::string& text, int& value);

// True when the scaling file of `files` marks the variable with
// "TransformScaling": true; another type, or an entry that is not an
// object, counts as not scaled.
bool scalingTransformOn(const ModuleFiles& files, const std::string& moduleNumber, const std::string& variableKey);

// The variable's "ScaleVariableName" in the scaling file of `files` when it
// is text; nullptr otherwise.
const nlohmann::json* scaleVariableName(const ModuleFiles& files, const std::string& moduleNumber,
                                        const std::string& variableKey);

// The run-time name of a mapped variable: its scaling name when the
// connection uses scaled values, the variable is scaled and that name
// resolves; otherwise its real name. `Config` gives IsVariableScalingUsed,
// GetScalingNameFor and GetRealNameFor.
template <typename Config, typename Mapping>
typename Config::NameResult resolvePointName(const Config& config, bool useScalingValue, const Mapping& mapping)
{
    const std::string moduleNumber = std::to_string(mapping.ModuleNumber);
    if (useScalingValue && config.IsVariableScalingUsed(mapping.Kind, moduleNumber, mapping.VariableKey)) {
        typename Config::NameResult scaled = config.GetScalingNameFor(mapping.Kind, moduleNumber, mapping.VariableKey);
        if (!scaled.first.empty())
            return scaled;
    }
    return config.GetRealNameFor(mapping.Kind, moduleNumber, mapping.VariableKey);
}

}  // namespace exporter
