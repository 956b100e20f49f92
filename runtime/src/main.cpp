// The runtime process: runs the MainApplication and always exits with 0.
#include "MainApplication.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define RUNTIME_LEAK_CHECK 1
#endif

namespace {

// Ends the process without running static destructors or exit handlers.
// The rule thread, the D-Bus service thread and the method-table library's
// threads are never joined: they may still run and use the variables, the
// plug-ins' objects and library state that static destructors would tear
// down under them.
[[noreturn]] void endProcess()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#ifdef RUNTIME_LEAK_CHECK
    // The check the sanitizer would otherwise run at exit.
    __lsan_do_leak_check();
#endif
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    MainApplication::blockTerminationSignals();
    try {
        MainApplication application;
        application.run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    endProcess();
}
