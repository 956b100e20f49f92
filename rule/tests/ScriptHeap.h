// An engine heap with the rule engine's globals, for running snippets of
// rule script in the test process.
#pragma once

#include "rule/ScriptFunctions.h"

#include <string>

class TestHeap {
public:
    TestHeap() : ctx_(duk_create_heap_default()) { register_script_functions(ctx_); }
    ~TestHeap() { duk_destroy_heap(ctx_); }
    TestHeap(const TestHeap&) = delete;
    TestHeap& operator=(const TestHeap&) = delete;

    duk_context* context() const { return ctx_; }

    // The completion value of `code` as text, or "throw " + the error's
    // text when it raised one.
    std::string eval(const std::string& code)
    {
        bool failed = duk_peval_lstring(ctx_, code.data(), code.size()) != 0;
        std::string text = (failed ? "throw " : "") + std::string(duk_safe_to_string(ctx_, -1));
        duk_pop(ctx_);
        return text;
    }

private:
    duk_context* ctx_;
};
