// sleep and console.log.
#include "rule/ScriptFunctions.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

duk_ret_t native_sleep(duk_context* ctx)
{
    duk_int_t ms = duk_require_int(ctx, 0);
    if (ms < 1)
        return 0;
    timespec remaining{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal delivered to this thread ends nanosleep early; sleep on for
    // what is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    return 0;
}

namespace {

// The text console.log writes for the value at `index`: objects as their
// JSON text, everything else by the engine's string conversion.
void writeArgument(duk_context* ctx, duk_idx_t index)
{
    if (duk_is_undefined(ctx, index)) {
        std::fputs("undefined", stdout);
        return;
    }
    if (duk_is_null(ctx, index)) {
        std::fputs("null", stdout);
        return;
    }
    duk_dup(ctx, index);
    if (duk_is_object(ctx, -1))
        duk_json_encode(ctx, -1);
    duk_size_t length = 0;
    // A function encodes to undefined, which converts to its name.
    const char* text = duk_to_lstring(ctx, -1, &length);
    std::fwrite(text, 1, length, stdout);
    duk_pop(ctx);
}

}  // namespace

duk_ret_t console_log(duk_context* ctx)
{
    duk_idx_t count = duk_get_top(ctx);
    if (count == 0)
        return 0;
    for (duk_idx_t i = 0; i < count; ++i) {
        if (i > 0)
            std::fputc(' ', stdout);
        writeArgument(ctx, i);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
