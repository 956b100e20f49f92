// The runtime's D-Bus variable service run in the test process, on a
// thread of its own and on a private session bus, over variables the test
// registers: a gtest environment for the tests of the service and of its
// clients. Lives in the variable_service_host library so that only those
// tests link the service and the tag store.
#pragma once

#include "testsupport/RuntimeFolder.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// One variable of device kind 1 (memory): tag-store type and access, initial value as text.
struct TestVariable {
    std::string name;
    unsigned short type;
    unsigned short access;
    std::string text;
};

// Whether libZQ_API_CPP lists at least one variable, i.e. the service answers.
bool variableServiceListsNames();

class VariableServiceEnvironment : public ::testing::Environment {
public:
    // `registerVariables` runs on an emptied tag store before the service
    // starts; SetUp then polls `ready` for up to 30 s.
    explicit VariableServiceEnvironment(std::function<void()> registerVariables,
                                        std::function<bool()> ready = variableServiceListsNames);
    explicit VariableServiceEnvironment(std::vector<TestVariable> variables);

    void SetUp() override;
    void TearDown() override;

protected:
    const SessionBus& bus() const { return *bus_; }
    // Run once the service thread is started, before waiting for `ready`.
    virtual void serviceStarted() {}
    // Run once the service thread has ended, before the variables and the bus go.
    virtual void serviceStopped() {}

private:
    std::function<void()> registerVariables_;
    std::function<bool()> ready_;
    std::unique_ptr<SessionBus> bus_;
    std::thread service_;
};

// The same service in a process of its own (variable_service_process) on a
// private session bus of its own, which the process's children use too:
// a runtime that a test can freeze. `variables` as "name:type:access:text".
class VariableServiceProcess {
public:
    explicit VariableServiceProcess(const std::vector<std::string>& variables);

    void freeze() { process_.freeze(); }
    void thaw() { process_.thaw(); }
    // Freezes the service, lets `host`'s next read of it start, ends `host`
    // with SIGTERM and thaws the service: what the stop took.
    StopResult terminateWhileFrozen(Process& host);

private:
    SessionBus bus_;
    Process process_;
};

}  // namespace testsupport
