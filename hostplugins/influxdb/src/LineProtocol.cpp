#include "influxdb/LineProtocol.h"

#include <cmath>
#include <cstdlib>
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

// A string field value can carry any character but a line break, which
// ends the line wherever it stands: line feed and carriage return are
// written as the two characters \n and \r.
std::string quotedFieldValue(const std::string& value)
{
    std::string out = "\"";
    out.reserve(value.size() + 2);
    for (char c : value) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

size_t digitsFrom(const std::string& text, size_t at)
{
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end - at;
}

}  // namespace

bool IsFiniteNumber(const std::string& text)
{
    // [-] digits [. digits] or [-] . digits, then [e|E [+|-] digits]
    size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const size_t whole = digitsFrom(text, at);
    at += whole;
    size_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        fraction = digitsFrom(text, at + 1);
        at += 1 + fraction;
    }
    if (whole + fraction == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        const size_t exponent = digitsFrom(text, at);
        if (exponent == 0)
            return false;
        at += exponent;
    }
    if (at != text.size())
        return false;
    // Too large for a double (the server refuses it); a value too small
    // for one reads as 0 there as here.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

std::string EscapeMeasurement(const std::string& text)
{
    return escaped(text, ", \\");
}

std::string EscapeKey(const std::string& text)
{
    return escaped(text, ",= \\");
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
        if (!point.IsString && !IsFiniteNumber(values[i]))
            continue;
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
