// Cron schedules for the rule script: jsMakeCron, jsCronNext and the Cron
// class built on them.
#include "rule/ScriptFunctions.h"

#include <cron/cron.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

namespace {

// The handle object's hidden property: a native pointer to a heap-held
// shared reference to the parsed expression.
constexpr const char* kCronKey = DUK_HIDDEN_SYMBOL("cron_ptr");

using CronHolder = std::shared_ptr<cron::cronexpr>;

constexpr const char* kCronClass =
    "function Cron() { this.cron_ptr = null; }\n"
    "Cron.prototype.make_cron = function (cron_expr) { this.cron_ptr = jsMakeCron(cron_expr); };\n"
    "Cron.prototype.cron_next = function (time) { return jsCronNext(this.cron_ptr, time); };\n";

// Room for an exception's text while the engine raises its error (the
// engine unwinds without running C++ destructors).
struct ErrorText {
    char text[512] = "unknown error";

    void take(const std::exception& e) { std::snprintf(text, sizeof text, "%s", e.what()); }
};

duk_ret_t putHolder(duk_context* ctx, void* holder)
{
    duk_push_pointer(ctx, holder);
    duk_put_prop_string(ctx, -2, kCronKey);
    return 0;
}

}  // namespace

duk_ret_t js_cron_finalizer(duk_context* ctx)
{
    duk_get_prop_string(ctx, 0, kCronKey);
    delete static_cast<CronHolder*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    duk_del_prop_string(ctx, 0, kCronKey);
    return 0;
}

duk_ret_t js_make_cron(duk_context* ctx)
{
    const char* expr = duk_require_string(ctx, 0);
    ErrorText error;
    CronHolder* holder = nullptr;
    try {
        holder = new CronHolder(std::make_shared<cron::cronexpr>(cron::make_cron(expr)));
    } catch (const std::exception& e) {
        error.take(e);
    } catch (...) {
    }
    if (holder == nullptr)
        return duk_type_error(ctx, "bad cron expr '%s': %s", expr, error.text);

    // The finalizer is in place before the pointer is stored, and storing
    // runs protected, so the holder is released on every path.
    duk_push_object(ctx);
    duk_push_c_function(ctx, js_cron_finalizer, 1);
    duk_set_finalizer(ctx, -2);
    duk_dup_top(ctx);
    if (duk_safe_call(ctx, [](duk_context* c, void* data) { return putHolder(c, data); }, holder, 1, 1) !=
        DUK_EXEC_SUCCESS) {
        delete holder;
        return duk_throw(ctx);
    }
    duk_pop(ctx);
    return 1;
}

duk_ret_t js_cron_next(duk_context* ctx)
{
    if (!duk_is_object(ctx, 0))
        return duk_type_error(ctx, "cron_next: arg 0 must be cron object");
    duk_get_prop_string(ctx, 0, kCronKey);
    auto* holder = duk_is_pointer(ctx, -1) ? static_cast<CronHolder*>(duk_get_pointer(ctx, -1)) : nullptr;
    duk_pop(ctx);
    if (holder == nullptr)
        return duk_type_error(ctx, "cron_next: invalid cron object");
    double milliseconds = duk_require_number(ctx, 1);
    // Beyond the range of script dates no calendar time exists.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 8.64e15)
        return duk_error(ctx, DUK_ERR_ERROR, "cron_next failed: time out of range");
    auto seconds = static_cast<std::time_t>(static_cast<long long>(std::trunc(milliseconds)) / 1000);

    ErrorText error;
    bool failed = false;
    std::time_t next = -1;
    try {
        next = cron::cron_next(**holder, seconds);
    } catch (const std::exception& e) {
        error.take(e);
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (failed)
        return duk_error(ctx, DUK_ERR_ERROR, "cron_next failed: %s", error.text);
    duk_push_number(ctx, next == static_cast<std::time_t>(-1) ? -1000.0 : static_cast<double>(next) * 1000.0);
    return 1;
}

void register_cron_functions(duk_context* ctx)
{
    duk_eval_string_noresult(ctx, kCronClass);
    duk_push_c_function(ctx, js_make_cron, 1);
    duk_put_global_string(ctx, "jsMakeCron");
    duk_push_c_function(ctx, js_cron_next, 2);
    duk_put_global_string(ctx, "jsCronNext");
}
