// Engine calls made while C++ objects are alive. An engine error unwinds by
// its own mechanism and would skip their destructors, so such calls run in
// protected mode and a failure (an out-of-memory error) is turned into a
// plain result.
#pragma once

#include <duktape.h>

namespace rule {

// Runs `push(ctx)`, which pushes exactly one value. Returns true when it
// did; otherwise the error value is left in its place and false returned.
template <class Push>
bool pushProtected(duk_context* ctx, Push& push)
{
    auto call = [](duk_context* c, void* data) -> duk_ret_t {
        (*static_cast<Push*>(data))(c);
        return 1;
    };
    return duk_safe_call(ctx, call, &push, 0, 1) == DUK_EXEC_SUCCESS;
}

}  // namespace rule
