// The InfluxDB line protocol as the exporter writes it: one line per tag
// set of a sample, fields in point order, microsecond time stamps.
#pragma once

#include "exporter_config/InfluxConfig.h"

#include <string>
#include <vector>

namespace mirelle {

// True when `text` is a finite decimal number as the line protocol writes a
// float field: [-]digits[.digits] or [-].digits, then an optional exponent
// (e or E, an optional sign, digits), in the range of a double. "nan",
// "inf", "+1", "0x10", "1e" or a blank are not.
bool IsFiniteNumber(const std::string& text);

// Puts a backslash before every comma, blank and backslash. A line break
// cannot be written in a name; the configuration refuses names with one.
std::string EscapeMeasurement(const std::string& text);
// Puts a backslash before every comma, "=", blank and backslash (tag keys,
// tag values, field keys).
std::string EscapeKey(const std::string& text);

// The lines of one sample: value i belongs to point i (points beyond the
// shorter list are left out). Points are grouped by their tag ("," key "="
// value, or no tag unless both are set); groups are written in byte order of
// that tag text, each as `measurement[tag] field=value,... timestamp`.
// String points are written as quoted field values (a backslash before
// every '"' and backslash, a line feed as \n and a carriage return as \r,
// since a line break ends the line), every other value as
// its text when that is a finite number (IsFiniteNumber) and left out
// otherwise, so a group without any field left has no line. Lines are
// joined by a line feed; empty when no point has a value.
std::string BuildSampleLines(const std::string& measurement,
                             const std::vector<exporter::InfluxConfig::PointSpec>& points,
                             const std::vector<std::string>& values, const std::string& timestamp);

}  // namespace mirelle
