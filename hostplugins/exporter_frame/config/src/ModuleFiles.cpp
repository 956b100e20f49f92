/*
 * Reads JSON configuration files, turning parse failures into a null document plus a reason, and
 * supplies small lookups on the results. LoadModule reads a folder's files through readPart, which
 * reaches tryParseJson by way of tryParseJsonFile. The other functions split variable keys, parse
 * numbers and look into the scaling document; they keep no state, so both exporter configurations
 * share them.
 */
#include "exporter_config/ModuleFiles.h"

#include "exporter_config/JsonMembers.h"

#include <charconv>
#include <cstdio>

namespace exporter {

namespace {

// Thrown by the parser callback to stop at the first level too deep.
struct TooDeep {};

}  // namespace

nlohmann::json tryParseJson(std::ifstream& stream, bool& ok, std::string& reason, const std::string& name)
{
    ok = false;
    reason.clear();
    if (!stream.is_open()) {
        reason = "file not open";
        return nullptr;
    }
    stream.seekg(0, std::ios::end);
    // tellg gives -1 when seeking failed, which is reported as empty too. After a good length the
    // stream must be set back to the start, or the parser would find nothing.
    if (stream.tellg() <= 0) {
        reason = "file is empty";
        stream.seekg(0, std::ios::beg);
        return nullptr;
    }
    stream.seekg(0, std::ios::beg);
    // The callback's depth counts the containers around the one starting.
    const auto boundDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // The outermost container starts at depth 0, so 64 nested levels reach depth 63 and pass;
        // the 65th is stopped as it opens.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw TooDeep{};
        return true;
    };
    try {
        nlohmann::json document = nlohmann::json::parse(stream, boundDepth);
        // A file holding just `null` gets here as well, so `ok` and not the document tells
        // success.
        ok = true;
        return document;
    } catch (const TooDeep&) {
        // TooDeep does not derive from std::exception, so the handler below would not catch it.
        reason = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        std::fprintf(stderr, "[exporter] %s: %s; file refused\n", name.c_str(), reason.c_str());
        return nullptr;
    } catch (const std::exception& e) {
        reason = e.what();
        return nullptr;
    }
}

nlohmann::json tryParseJsonFile(const std::string& path, bool& ok, std::string& reason)
{
    std::ifstream stream(path, std::ios::binary);
    return tryParseJson(stream, ok, reason, path);
}

namespace {

// `parsed` is passed only for the two files that decide `valid`; a failure in the others shows
// only in `errors`.
nlohmann::json readPart(const std::string& path, const std::string& label, std::vector<std::string>& errors, bool* parsed = nullptr)
{
    bool ok = false;
    std::string reason;
    nlohmann::json document = tryParseJsonFile(path, ok, reason);
    if (!ok)
        errors.push_back(label + reason);
    if (parsed)
        *parsed = ok;
    return document;
}

}  // namespace

ModuleFiles LoadModule(const std::string& directory, const std::string& kind, bool withScaling,
                       const std::string& mappingSuffix)
{
    ModuleFiles files;
    files.directory = directory;
    bool moduleOk = false;
    bool variablesOk = false;
    files.module = readPart(directory + "/Module.json", "Module.json: ", files.errors, &moduleOk);
    files.variables = readPart(directory + "/" + kind + "Variable.json", kind + "Variable.json: ", files.errors, &variablesOk);
    files.mapping = readPart(directory + "/" + kind + mappingSuffix, withScaling ? "Mapping: " : "Mapping (optional): ", files.errors);
    if (withScaling)
        files.scaling = readPart(directory + "/" + kind + "ScalingVariable.json", "ScalingVariable.json: ", files.errors);
    files.valid = moduleOk && variablesOk;
    return files;
}

std::string variableKeyGroup(const std::string& key)
{
    const auto dash = key.find('-');
    if (dash == std::string::npos || dash == 0)
        return key;
    return key.substr(0, dash);
}

std::string variableKeyTypeWord(const std::string& key)
{
    const auto first = key.find('-');
    const auto last = key.rfind('-');
    if (first == std::string::npos || first == last)
        return {};
    // In "Temp-Float-1" the dashes stand at 4 and 10, so 5 characters from position 5 give
    // "Float". Inner dashes are kept: "A-B-C-1" gives "B-C".
    return key.substr(first + 1, last - first - 1);
}

bool parseDecimalInt(const std::string& text, int& value)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    int parsed = 0;
    // from_chars takes no leading blank or "+" and reports overflow in `ec`; comparing with `end`
    // refuses "12a". `value` is written only on success, so callers keep their default otherwise.
    const auto result = std::from_chars(begin, end, parsed);
    if (text.empty() || result.ec != std::errc() || result.ptr != end)
        return false;
    value = parsed;
    return true;
}

bool scalingTransformOn(const ModuleFiles& files, const std::string& moduleNumber, const std::string& variableKey)
{
    const nlohmann::json* entry = memberPath(files.scaling, moduleNumber, variableKey);
    const nlohmann::json* transform = entry ? member(*entry, "TransformScaling") : nullptr;
    return transform && transform->is_boolean() && transform->get<bool>();
}

// The returned pointer leads into `files.scaling` and holds only until that document is replaced.
const nlohmann::json* scaleVariableName(const ModuleFiles& files, const std::string& moduleNumber,
                                        const std::string& variableKey)
{
    const nlohmann::json* entry = memberPath(files.scaling, moduleNumber, variableKey);
    const nlohmann::json* scaleName = entry ? member(*entry, "ScaleVariableName") : nullptr;
    return scaleName && scaleName->is_string() ? scaleName : nullptr;
}

}  // namespace exporter
