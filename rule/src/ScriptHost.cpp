// The rule script's globals, installed in their fixed order. All are
// ordinary writable properties of the global object.
#include "rule/ScriptFunctions.h"

#include "rule/Fram.h"

namespace {

void putFunction(duk_context* ctx, const char* name, duk_c_function function, duk_idx_t arguments)
{
    duk_push_c_function(ctx, function, arguments);
    duk_put_global_string(ctx, name);
}

}  // namespace

void register_script_functions(duk_context* ctx)
{
    putFunction(ctx, "sleep", native_sleep, 1);
    putFunction(ctx, "sendEmail", native_sendEmail, 1);
    putFunction(ctx, "getVariableValue", js_getVariableValue, 1);
    putFunction(ctx, "getVariableValueEx", js_getVariableValueEx, 1);
    putFunction(ctx, "writeVariableValue", js_writeVariableValue, 2);
    register_fram_functions(ctx);
    register_cron_functions(ctx);

    duk_push_object(ctx);
    duk_push_c_function(ctx, console_log, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "log");
    duk_put_global_string(ctx, "console");

    putFunction(ctx, "httpRequest", http_request, 5);
}
