#include "influxdb/LineProtocol.h"

#include <map>

namespace mirelle {

namespace {

std::string escaped(const std::string& text, const char* special)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        for (const char* s = special; *s; ++s) {
            if (c == *s) {
                out += '\\';
                break;
            }
        }
        out += c;
    }
    return out;
}

std::string quotedFieldValue(const std::string& value)
{
    return "\"" + escaped(value, "\"\\") + "\"";
}

}  // namespace

std::string EscapeMeasurement(const std::string& text)
{
    return escaped(text, ", ");
}

std::string EscapeKey(const std::string& text)
{
    return escaped(text, ",= ");
}

std::string BuildSampleLines(const std::string& measurement,
                             const std::vector<exporter::InfluxConfig::PointSpec>& points,
                             const std::vector<std::string>& values, const std::string& timestamp)
{
    // tag text -> fields, in byte order of the tag text
    std::map<std::string, std::string> groups;
    for (size_t i = 0; i < points.size() && i < values.size(); ++i) {
        const auto& point = points[i];
        const std::string tag = !point.TagKey.empty() && !point.TagValue.empty()
                                    ? "," + EscapeKey(point.TagKey) + "=" + EscapeKey(point.TagValue)
                                    : std::string();
        std::string& fields = groups[tag];
        if (!fields.empty())
            fields += ',';
        fields += EscapeKey(point.FieldKey) + "=" + (point.IsString ? quotedFieldValue(values[i]) : values[i]);
    }
    const std::string head = EscapeMeasurement(measurement);
    std::string lines;
    for (const auto& [tag, fields] : groups) {
        if (!lines.empty())
            lines += '\n';
        lines += head + tag + " " + fields + " " + timestamp;
    }
    return lines;
}

}  // namespace mirelle
