// Text labels of the data type, access and quality codes.
#pragma once

#include "common/Export.h"

#include <string>

class COMMON_API MainProgram {
public:
    // "Bool", "SByte", "Byte", "Short", "Unsigned Short", "Long",
    // "Unsigned Long", "Int64", "Unsigned Int64", "Float", "Double",
    // "String" for 1..12; empty text for any other code.
    std::string TransformDataType(int code) const;
    // "Read", "Write", "Read & Write" for 0..2; empty otherwise.
    std::string TransformAttribute(int code) const;
    // "UNCERTAIN", "GOOD", "BAD" for 0..2; empty otherwise.
    std::string TransformStatus(int code) const;
};
