/*
 * Converts between payload text and typed variable values. valueText() makes the outgoing text;
 * plainPayloadToValue() and jsonValueToValue() read incoming text. Both readers reject type
 * numbers outside 1 to 12, handle one type themselves, bool or float, and leave the others to
 * textToValue().
 */
#include "mqttdriver/PayloadText.h"

#include "tagstore/TextValue.h"

#include <limits>

namespace mqttdriver {

namespace {

constexpr _VAR_TYPE BoolType = 1;
constexpr _VAR_TYPE FloatType = 10;
constexpr _VAR_TYPE DoubleType = 11;
constexpr _VAR_TYPE StringType = 12;

bool knownType(_VAR_TYPE type)
{
    return type >= BoolType && type <= StringType;
}

std::string lowered(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Narrows like an IEEE conversion, without relying on the undefined
// behaviour of an out-of-range double-to-float cast.
float narrowToFloat(double d)
{
    // The text "1e39" lies above this maximum of about 3.4e38 and becomes infinity. NaN fails both
    // comparisons and reaches the cast, which keeps it NaN.
    constexpr double max = std::numeric_limits<float>::max();
    if (d > max)
        return std::numeric_limits<float>::infinity();
    if (d < -max)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}  // namespace

std::string valueText(const Poco::Dynamic::Var& value)
{
    // Handled before toString(), which would give "true" or "false" instead of 1 or 0.
    if (value.type() == typeid(bool))
        return value.extract<bool>() ? "1" : "0";
    return value.toString();
}

bool plainPayloadToValue(_VAR_TYPE type, const std::string& text, Poco::Dynamic::Var& value)
{
    if (!knownType(type))
        return false;
    if (type == BoolType) {
        // Just these four words count, in any letter case: "TRUE" gives true, while "yes" is
        // refused and leaves value unset.
        const std::string word = lowered(text);
        if (word == "true" || word == "1")
            value = true;
        else if (word == "false" || word == "0")
            value = false;
        else
            return false;
        return true;
    }
    return textToValue(type, text, value);
}

bool jsonValueToValue(_VAR_TYPE type, const std::string& text, Poco::Dynamic::Var& value)
{
    if (!knownType(type))
        return false;
    if (type == FloatType) {
        Poco::Dynamic::Var wide;
        if (!textToValue(DoubleType, text, wide))
            return false;
        value = narrowToFloat(wide.extract<double>());
        return true;
    }
    return textToValue(type, text, value);
}

}  // namespace mqttdriver
