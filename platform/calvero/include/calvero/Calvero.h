// The method-table library's interface as the runtime uses it: it is given
// the project folder once, and two callables that run and stop the
// drivers, which it may invoke at any time on any thread of its own.
#pragma once

#include <functional>
#include <string>

#define CALVERO_API __attribute__((visibility("default")))

extern "C" {
// Takes the project folder whose method tables the library serves. This
// stand-in only records the folder; it reads no files and returns true.
CALVERO_API bool initializeMethodByXML(const char* projectDir);
// Keep a reference to the callable (not a copy): the caller keeps it alive
// until the process ends. A later registration replaces the earlier one.
CALVERO_API void register_sys_driver_run(std::function<void()>& run);
CALVERO_API void register_sys_driver_stop(std::function<void()>& stop);

// Invokes the registered run / stop callable on the calling thread, as the
// library does when a method asks for it; nothing when none is registered.
CALVERO_API void calveroInvokeRun();
CALVERO_API void calveroInvokeStop();
}

// The folder last given to initializeMethodByXML (empty before).
CALVERO_API std::string calveroProjectDirectory();
