// getVariableValue, getVariableValueEx and writeVariableValue: the script's
// access to the tag store.
#include "rule/ScriptFunctions.h"

#include "Protected.h"

#include <tagstore/TagStore.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <typeinfo>

namespace {

// A variable's value as the script receives it.
struct ScriptValue {
    enum class Kind { Null, Number, Boolean, Text } kind = Kind::Null;
    double number = 0;
    bool boolean = false;
    std::string text;
};

ScriptValue number(double value)
{
    ScriptValue result;
    result.kind = ScriptValue::Kind::Number;
    result.number = value;
    return result;
}

// Maps the held type of a variable's value to a script value. Integers of
// 32 and 64 bits and floats become numbers; other held types (8- and 16-bit
// integers among them) become their text. May throw the value type's
// exceptions.
ScriptValue toScriptValue(const Poco::Dynamic::Var& value)
{
    if (value.isEmpty())
        return {};
    const std::type_info& held = value.type();
    if (held == typeid(std::int32_t))
        return number(value.extract<std::int32_t>());
    if (held == typeid(std::uint32_t))
        return number(value.extract<std::uint32_t>());
    if (held == typeid(long))
        return number(static_cast<double>(value.extract<long>()));
    if (held == typeid(long long))
        return number(static_cast<double>(value.extract<long long>()));
    if (held == typeid(unsigned long))
        return number(static_cast<double>(value.extract<unsigned long>()));
    if (held == typeid(unsigned long long))
        return number(static_cast<double>(value.extract<unsigned long long>()));
    if (held == typeid(float))
        return number(value.extract<float>());
    if (held == typeid(double))
        return number(value.extract<double>());
    ScriptValue result;
    if (held == typeid(bool)) {
        result.kind = ScriptValue::Kind::Boolean;
        result.boolean = value.extract<bool>();
        return result;
    }
    result.kind = ScriptValue::Kind::Text;
    result.text = held == typeid(std::string) ? value.extract<std::string>() : value.convert<std::string>();
    return result;
}

// The variable named by the string argument at `index` (a TypeError for
// any other argument). Names are matched whole: one with a NUL character
// inside names no variable.
AbstractVariable* findVariable(duk_context* ctx, duk_idx_t index)
{
    duk_size_t length = 0;
    const char* name = duk_require_lstring(ctx, index, &length);
    if (std::strlen(name) != length)
        return nullptr;
    try {
        return getVariablePoint(name);
    } catch (...) {
        return nullptr;
    }
}

// Reads `variable`. A variable without a value, or one whose reading
// fails (a scaled or bit variable without a usable reference), gives null;
// the quality stays as far as it was read.
ScriptValue readVariable(AbstractVariable& variable, unsigned short& quality)
{
    try {
        Poco::Dynamic::Var value;
        variable.getValue(value, quality);
        return toScriptValue(value);
    } catch (...) {
        return {};
    }
}

void pushScriptValue(duk_context* ctx, const ScriptValue& value)
{
    switch (value.kind) {
    case ScriptValue::Kind::Null:
        duk_push_null(ctx);
        break;
    case ScriptValue::Kind::Number:
        duk_push_number(ctx, value.number);
        break;
    case ScriptValue::Kind::Boolean:
        duk_push_boolean(ctx, value.boolean);
        break;
    case ScriptValue::Kind::Text:
        duk_push_lstring(ctx, value.text.data(), value.text.size());
        break;
    }
}

// Pushes `value`; null when the engine cannot hold it.
void pushValueOrNull(duk_context* ctx, const ScriptValue& value)
{
    auto push = [&value](duk_context* c) { pushScriptValue(c, value); };
    if (!rule::pushProtected(ctx, push)) {
        duk_pop(ctx);
        duk_push_null(ctx);
    }
}

}  // namespace

duk_ret_t js_getVariableValue(duk_context* ctx)
{
    AbstractVariable* variable = findVariable(ctx, 0);
    if (variable == nullptr) {
        duk_push_null(ctx);
        return 1;
    }
    unsigned short quality = 0;
    {
        ScriptValue value = readVariable(*variable, quality);
        pushValueOrNull(ctx, value);
    }
    return 1;
}

duk_ret_t js_getVariableValueEx(duk_context* ctx)
{
    AbstractVariable* variable = findVariable(ctx, 0);
    duk_push_object(ctx);
    if (variable == nullptr) {
        duk_push_null(ctx);
        duk_put_prop_string(ctx, -2, "value");
        duk_push_string(ctx, "NOT_EXIST");
        duk_put_prop_string(ctx, -2, "status");
        return 1;
    }
    unsigned short quality = 0;
    {
        ScriptValue value = readVariable(*variable, quality);
        pushValueOrNull(ctx, value);
    }
    duk_put_prop_string(ctx, -2, "value");
    duk_push_uint(ctx, quality);
    duk_put_prop_string(ctx, -2, "status");
    return 1;
}

namespace {

// The value argument converted for a variable's data type, as plain data
// so that no C++ object is alive while the engine reads the argument.
struct WriteArgument {
    enum class Kind { None, Signed, Unsigned, Double, Text } kind = Kind::None;
    duk_int_t integer = 0;
    duk_uint_t unsignedInteger = 0;
    double floating = 0;
    const char* text = nullptr;
    duk_size_t length = 0;
};

// Raises the engine's TypeError when the argument has the wrong script
// type for `dataType`.
WriteArgument convertArgument(duk_context* ctx, duk_idx_t index, unsigned short dataType)
{
    WriteArgument argument;
    switch (dataType) {
    case 1:
        argument.kind = WriteArgument::Kind::Unsigned;
        argument.unsignedInteger = duk_require_boolean(ctx, index) ? 1 : 0;
        break;
    case 2:
    case 4:
    case 6:
    case 8:
        // The engine's integer accessor: NaN 0, clamped to 32 bits, truncated.
        argument.kind = WriteArgument::Kind::Signed;
        argument.integer = duk_require_int(ctx, index);
        break;
    case 3:
    case 5:
    case 7:
    case 9:
        argument.kind = WriteArgument::Kind::Unsigned;
        argument.unsignedInteger = duk_require_uint(ctx, index);
        break;
    case 10:
    case 11:
        argument.kind = WriteArgument::Kind::Double;
        argument.floating = duk_require_number(ctx, index);
        break;
    case 12:
        argument.kind = WriteArgument::Kind::Text;
        argument.text = duk_require_lstring(ctx, index, &argument.length);
        break;
    default:
        break;
    }
    return argument;
}

bool writeVariable(AbstractVariable& variable, const WriteArgument& argument)
{
    try {
        Poco::Dynamic::Var value;
        switch (argument.kind) {
        case WriteArgument::Kind::None:
            return false;
        case WriteArgument::Kind::Signed:
            value = static_cast<std::int32_t>(argument.integer);
            break;
        case WriteArgument::Kind::Unsigned:
            value = static_cast<std::uint32_t>(argument.unsignedInteger);
            break;
        case WriteArgument::Kind::Double:
            value = argument.floating;
            break;
        case WriteArgument::Kind::Text:
            value = std::string(argument.text, argument.length);
            break;
        }
        return variable.writeItem(value);
    } catch (...) {
        return false;
    }
}

unsigned short dataTypeOf(AbstractVariable& variable)
{
    try {
        return variable.getDataType();
    } catch (...) {
        return 0;
    }
}

}  // namespace

duk_ret_t js_writeVariableValue(duk_context* ctx)
{
    AbstractVariable* variable = findVariable(ctx, 0);
    if (variable == nullptr) {
        duk_push_false(ctx);
        return 1;
    }
    WriteArgument argument = convertArgument(ctx, 1, dataTypeOf(*variable));
    duk_push_boolean(ctx, writeVariable(*variable, argument));
    return 1;
}
