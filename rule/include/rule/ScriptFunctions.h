// The rule script's global functions. Each native reads its arguments by
// position from the engine context, pushes at most one result and returns
// how many it pushed; arguments of the wrong script type raise the engine's
// TypeError in the script. No C++ exception ever leaves a native.
#pragma once

#include "rule/rule.h"

#include <duktape.h>

#include <cstddef>

namespace rule {
// The most response body bytes httpRequest hands a script. The body ends
// up as one string in the script engine's heap, copied there from the
// transfer's buffer (which may hold up to twice as much while it grows),
// and a script that parses it as JSON needs several times more again; on
// a small gateway that shares its memory with polling and publishing,
// 8 MiB leaves room for all of it while still taking the largest answers
// rule scripts fetch (JSON documents of a web service, status pages).
constexpr std::size_t kHttpResponseBodyLimit = 8 * 1024 * 1024;
}  // namespace rule

extern "C" {
// Installs every global of the rule engine, in registration order.
RULE_API void register_script_functions(duk_context* ctx);

// sleep(ms): blocks the rule thread for ms milliseconds (nothing below 1).
RULE_API duk_ret_t native_sleep(duk_context* ctx);
// console.log(...): the arguments on one line of standard output.
RULE_API duk_ret_t console_log(duk_context* ctx);

// getVariableValue(name): the variable's value, or null.
RULE_API duk_ret_t js_getVariableValue(duk_context* ctx);
// getVariableValueEx(name): {value, status}; status "NOT_EXIST" for an
// unknown name.
RULE_API duk_ret_t js_getVariableValueEx(duk_context* ctx);
// writeVariableValue(name, value): whether the variable took the value.
RULE_API duk_ret_t js_writeVariableValue(duk_context* ctx);

// The Cron class, jsMakeCron(expr) and jsCronNext(handle, time).
RULE_API void register_cron_functions(duk_context* ctx);
RULE_API duk_ret_t js_make_cron(duk_context* ctx);
RULE_API duk_ret_t js_cron_next(duk_context* ctx);
RULE_API duk_ret_t js_cron_finalizer(duk_context* ctx);

// httpRequest(method, url, body, headers, response): 1 when the transfer
// completed (whatever the HTTP status), else 0. A response body longer than
// rule::kHttpResponseBodyLimit aborts the transfer: the call fails (0) and
// response.body holds what came before the limit.
RULE_API duk_ret_t http_request(duk_context* ctx);
// sendEmail(options): whether the mail was accepted for delivery.
RULE_API duk_ret_t native_sendEmail(duk_context* ctx);
}
