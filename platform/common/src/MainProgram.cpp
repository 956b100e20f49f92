/*
 * Turns numeric codes into fixed display texts. Each method keeps its own static table and hands
 * it to one shared lookup, which gives an empty string for a code outside the table.
 */
#include "common/MainProgram.h"

namespace {

std::string label(int code, const char* const* labels, int first, int count)
{
    return code >= first && code < first + count ? labels[code - first] : std::string();
}

}  // namespace

std::string MainProgram::TransformDataType(int code) const
{
    static const char* const labels[] = {"Bool",          "SByte", "Byte",           "Short",
                                         "Unsigned Short", "Long",  "Unsigned Long",  "Int64",
                                         "Unsigned Int64", "Float", "Double",         "String"};
    // Codes start at 1 here: 1 gives "Bool", 12 gives "String", while 0 and 13 give an empty
    // string.
    return label(code, labels, 1, 12);
}

std::string MainProgram::TransformAttribute(int code) const
{
    static const char* const labels[] = {"Read", "Write", "Read & Write"};
    return label(code, labels, 0, 3);
}

std::string MainProgram::TransformStatus(int code) const
{
    static const char* const labels[] = {"UNCERTAIN", "GOOD", "BAD"};
    return label(code, labels, 0, 3);
}
