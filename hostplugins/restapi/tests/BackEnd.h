// The real back end of the REST tests: a private session bus with the
// runtime's D-Bus variable service running in this process over a small
// variable table, reached by the plug-in through the variable-access
// library. One per test process.
#pragma once

#include "testsupport/Support.h"

#include <memory>
#include <thread>

namespace resttest {

class BackEnd {
public:
    // Registers the test variables, starts the service and waits until the
    // variable-access library reaches it.
    BackEnd();
    ~BackEnd();

private:
    std::unique_ptr<testsupport::SessionBus> bus_;
    std::thread service_;
};

}  // namespace resttest
