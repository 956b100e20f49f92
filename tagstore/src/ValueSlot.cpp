/*
 * Assigns one Var to another, reusing the target's holder when both already hold the same listed
 * type, and falls back to ordinary Var assignment for a different, unlisted or empty type.
 */
#include "tagstore/ValueSlot.h"

#include <cstdint>
#include <string>

using Poco::Dynamic::Var;

namespace {

// Copies in place when both hold a T (`type`); false otherwise.
template <class T>
bool copyIf(Var& target, const Var& source, const std::type_info& type)
{
    if (type != typeid(T))
        return false;
    const_cast<T&>(target.extract<T>()) = source.extract<T>();  // as in storeValue
    return true;
}

template <class... T>
bool copyAny(Var& target, const Var& source)
{
    const std::type_info& type = source.type();
    // The fold stops at the first type that matches; a false result means nothing was copied.
    return type == target.type() && (copyIf<T>(target, source, type) || ...);
}

}  // namespace

void copyValue(Var& target, const Var& source)
{
    if (!copyAny<uint16_t, int16_t, int32_t, uint32_t, int64_t, uint64_t, long long, unsigned long long, float,
                 double, bool, int8_t, uint8_t, char, std::string>(target, source))
        target = source;
}
