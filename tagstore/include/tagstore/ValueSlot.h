// Storing into a value that is rewritten again and again (a variable's
// value, a driver item's reading): the holder the value already has is
// reused when it holds the same type, so a steady stream of readings of one
// type allocates nothing. The result is the same as plain assignment: the
// target holds a copy of the source, of the source's type.
#pragma once

#include "tagstore/TagStore.h"

#include <typeinfo>

// target = value, in place when target already holds a T.
template <class T>
void storeValue(Poco::Dynamic::Var& target, const T& value)
{
    if (target.type() == typeid(T))
        // The holder's value is an ordinary member that extract only hands
        // out as const; it is not shared with any other Var.
        const_cast<T&>(target.extract<T>()) = value;
    else
        target = value;
}

// target = source, in place when both hold the same number type, bool or
// string.
TAGSTORE_API void copyValue(Poco::Dynamic::Var& target, const Poco::Dynamic::Var& source);
