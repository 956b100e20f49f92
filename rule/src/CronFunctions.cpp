// Cron schedules for the rule script: jsMakeCron, jsCronNext and the Cron
// class built on them.
#include "rule/ScriptFunctions.h"

#include <cron/cron.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>

namespace {

// The handle object's hidden property: a native pointer to a heap-held
// shared reference to the parsed expression.
constexpr const char* kCronKey = DUK_HIDDEN_SYMBOL("cron_ptr");
// The heap stash entry of the heap's handle table, and the table object's
// hidden pointer to it.
constexpr const char* kHandlesKey = DUK_HIDDEN_SYMBOL("cron_handles");
constexpr const char* kTableKey = DUK_HIDDEN_SYMBOL("table");

using CronHolder = std::shared_ptr<cron::cronexpr>;

constexpr const char* kCronClass =
    "function Cron() { this.cron_ptr = null; }\n"
    "Cron.prototype.make_cron = function (cron_expr) { this.cron_ptr = jsMakeCron(cron_expr); };\n"
    "Cron.prototype.cron_next = function (time) { return jsCronNext(this.cron_ptr, time); };\n";

// The live cron handles of one heap, by the address of their handle object,
// each with the holder its hidden pointer points to. The natives trust a
// hidden pointer only when this table pairs it with the very object they
// are given, so neither an object that inherits a handle (finalizers and
// hidden properties are inherited) nor a handle whose holder is already
// released (its finalizer called by the script) ever reaches a holder.
// Whatever is left, a handle whose finalizer the script replaced among
// them, is released with the heap.
class CronHandles {
public:
    // The holder now owned by the table; raises std::bad_alloc.
    CronHolder* add(void* object, std::unique_ptr<CronHolder> holder)
    {
        std::unique_ptr<CronHolder>& slot = handles_[object];
        slot = std::move(holder);
        return slot.get();
    }
    // The holder of `object` if `pointer` is it, else null.
    CronHolder* find(void* object, void* pointer) const
    {
        auto it = handles_.find(object);
        return it != handles_.end() && it->second.get() == pointer ? it->second.get() : nullptr;
    }
    void release(void* object) { handles_.erase(object); }

private:
    std::unordered_map<void*, std::unique_ptr<CronHolder>> handles_;
};

// Room for an exception's text while the engine raises its error (the
// engine unwinds without running C++ destructors).
struct ErrorText {
    char text[512] = "unknown error";

    void take(const std::exception& e) { std::snprintf(text, sizeof text, "%s", e.what()); }
};

duk_ret_t putPointer(duk_context* ctx, void* pointer, const char* key)
{
    duk_push_pointer(ctx, pointer);
    duk_put_prop_string(ctx, -2, key);
    return 0;
}

// The finalizer of the table object, which lives in the heap stash until
// the heap is destroyed; handle finalizers that run after it find no table.
duk_ret_t releaseHandles(duk_context* ctx)
{
    duk_get_prop_string(ctx, 0, kTableKey);
    delete static_cast<CronHandles*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    duk_del_prop_string(ctx, 0, kTableKey);
    return 0;
}

// The heap's handle table; null when it has none.
CronHandles* handlesOf(duk_context* ctx)
{
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kHandlesKey);
    CronHandles* handles = nullptr;
    if (duk_is_object(ctx, -1)) {
        duk_get_prop_string(ctx, -1, kTableKey);
        handles = static_cast<CronHandles*>(duk_get_pointer(ctx, -1));
        duk_pop(ctx);
    }
    duk_pop_2(ctx);
    return handles;
}

// The heap's handle table, created with its first handle.
CronHandles* createdHandlesOf(duk_context* ctx)
{
    if (CronHandles* handles = handlesOf(ctx))
        return handles;
    duk_push_heap_stash(ctx);
    // The finalizer is in place before the pointer is stored, and storing
    // runs protected, so the table is released on every path.
    duk_push_object(ctx);
    duk_push_c_function(ctx, releaseHandles, 1);
    duk_set_finalizer(ctx, -2);
    auto* handles = new (std::nothrow) CronHandles;
    if (handles == nullptr)
        return nullptr;
    duk_dup_top(ctx);
    if (duk_safe_call(ctx, [](duk_context* c, void* data) { return putPointer(c, data, kTableKey); }, handles, 1,
                      1) != DUK_EXEC_SUCCESS) {
        delete handles;
        return nullptr;
    }
    duk_pop(ctx);
    duk_put_prop_string(ctx, -2, kHandlesKey);
    duk_pop(ctx);
    return handles;
}

// The holder of the handle at `index`: the object's own, live holder, or
// null for anything else.
CronHolder* holderOf(duk_context* ctx, duk_idx_t index)
{
    CronHandles* handles = handlesOf(ctx);
    void* object = duk_get_heapptr(ctx, index);
    if (handles == nullptr || object == nullptr)
        return nullptr;
    duk_get_prop_string(ctx, index, kCronKey);
    void* pointer = duk_is_pointer(ctx, -1) ? duk_get_pointer(ctx, -1) : nullptr;
    duk_pop(ctx);
    return handles->find(object, pointer);
}

}  // namespace

duk_ret_t js_cron_finalizer(duk_context* ctx)
{
    if (holderOf(ctx, 0) != nullptr)
        handlesOf(ctx)->release(duk_get_heapptr(ctx, 0));
    return 0;
}

duk_ret_t js_make_cron(duk_context* ctx)
{
    const char* expr = duk_require_string(ctx, 0);
    CronHandles* handles = createdHandlesOf(ctx);
    if (handles == nullptr)
        return duk_type_error(ctx, "bad cron expr '%s': out of memory", expr);
    duk_push_object(ctx);
    duk_push_c_function(ctx, js_cron_finalizer, 1);
    duk_set_finalizer(ctx, -2);
    void* object = duk_get_heapptr(ctx, -1);

    ErrorText error;
    CronHolder* holder = nullptr;
    try {
        holder = handles->add(object,
                              std::make_unique<CronHolder>(std::make_shared<cron::cronexpr>(cron::make_cron(expr))));
    } catch (const std::exception& e) {
        error.take(e);
    } catch (...) {
    }
    if (holder == nullptr)
        return duk_type_error(ctx, "bad cron expr '%s': %s", expr, error.text);

    // Storing runs protected, so the holder is released on every path.
    duk_dup_top(ctx);
    if (duk_safe_call(ctx, [](duk_context* c, void* data) { return putPointer(c, data, kCronKey); }, holder, 1,
                      1) != DUK_EXEC_SUCCESS) {
        handles->release(object);
        return duk_throw(ctx);
    }
    duk_pop(ctx);
    return 1;
}

duk_ret_t js_cron_next(duk_context* ctx)
{
    if (!duk_is_object(ctx, 0))
        return duk_type_error(ctx, "cron_next: arg 0 must be cron object");
    CronHolder* holder = holderOf(ctx, 0);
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
