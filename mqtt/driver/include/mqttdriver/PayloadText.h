// Conversions between variable values and MQTT payload texts.
#pragma once

#include "tagstore/TagStore.h"

#include <string>

namespace mqttdriver {

// Text of a value as published: "1"/"0" for a boolean, otherwise the
// value's own text form. Throws the value type's exception for an empty
// value.
std::string valueText(const Poco::Dynamic::Var& value);

// A plain payload converted by data type code. A boolean accepts "true",
// "1", "false" and "0" in any letter case; numbers follow the shared
// text-to-value rules. False (value untouched) when the text does not
// convert or the code names no data type.
bool plainPayloadToValue(_VAR_TYPE type, const std::string& text, Poco::Dynamic::Var& value);

// The text of a JSON entry's "Value" converted by data type code: as a
// plain payload, except that a boolean is a decimal integer (non-zero is
// true) and a 32-bit float is read as a 64-bit float and narrowed.
bool jsonValueToValue(_VAR_TYPE type, const std::string& text, Poco::Dynamic::Var& value);

}  // namespace mqttdriver
