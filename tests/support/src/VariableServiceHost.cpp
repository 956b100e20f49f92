/*
 * Runs the D-Bus variable service for tests, either on a thread of the test process behind a
 * private session bus, or as a separate process that can be frozen. For the first way, SetUp
 * brings up the bus, the variables and the service thread in that order and waits until the
 * service is ready; TearDown takes them down in reverse.
 */
#include "testsupport/VariableServiceHost.h"

#include "ZQ_API_CPP.h"
#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"

#include <chrono>
#include <thread>
#include <utility>

namespace testsupport {

bool variableServiceListsNames()
{
    std::vector<std::string> names;
    // An empty list counts as not ready, even when the call itself returns 0.
    return ZQ_API_Get_Names(names) == 0 && !names.empty();
}

VariableServiceEnvironment::VariableServiceEnvironment(std::function<void()> registerVariables,
                                                       std::function<bool()> ready)
    : registerVariables_(std::move(registerVariables)), ready_(std::move(ready))
{
}

// The list moves into the lambda because the variables are created later, when SetUp calls it.
VariableServiceEnvironment::VariableServiceEnvironment(std::vector<TestVariable> variables)
    : VariableServiceEnvironment([variables = std::move(variables)] {
          for (const TestVariable& v : variables)
              addVariable(CreateVariable(1, v.type, v.access, v.text.c_str()), v.name.c_str());
      })
{
}

void VariableServiceEnvironment::SetUp()
{
    // Comes first because it sets the session bus address in the environment, which has to be in
    // place before the service thread starts.
    bus_ = std::make_unique<SessionBus>();
    removeAllVariable();
    registerVariables_();
    service_ = std::thread(runVariableService);
    serviceStarted();
    ASSERT_TRUE(waitFor(ready_, std::chrono::seconds(30))) << "the variable service did not come up";
}

void VariableServiceEnvironment::TearDown()
{
    // The thread is asked to quit and joined before the variables and the bus go, so it cannot use
    // them after their removal.
    quitVariableService();
    if (service_.joinable())
        service_.join();
    serviceStopped();
    removeAllVariable();
    bus_.reset();
}

namespace {

std::vector<std::string> serviceCommand(const std::vector<std::string>& variables)
{
    std::vector<std::string> argv{VARIABLE_SERVICE_PROCESS};
    argv.insert(argv.end(), variables.begin(), variables.end());
    return argv;
}

}  // namespace

VariableServiceProcess::VariableServiceProcess(const std::vector<std::string>& variables)
    : process_(serviceCommand(variables))
{
}

StopResult VariableServiceProcess::terminateWhileFrozen(Process& host)
{
    freeze();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the next sample's read
    const StopResult stopped = terminate(host);
    thaw();
    return stopped;
}

}  // namespace testsupport
