// The rule engine: runs the project's rule script "./project/rule.js".
#pragma once

#define RULE_API __attribute__((visibility("default")))

extern "C" {
// Creates a fresh script heap, registers the script functions, evaluates
// the rule script once on the calling thread and returns when it ends.
RULE_API void run_js();
}
