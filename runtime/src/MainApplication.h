// The runtime program's application object: the start-up and shutdown
// sequence of the runtime process.
#pragma once

#include <Poco/Util/ServerApplication.h>

class MainApplication : public Poco::Util::ServerApplication {
public:
    ~MainApplication() override;

    // SIGINT, SIGQUIT and SIGTERM end the runtime through the orderly
    // shutdown. Called at the very start of the process, before any thread
    // exists, so every thread inherits the blocked mask and the signals
    // wait for the termination wait even when they arrive during start-up.
    static void blockTerminationSignals();

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    // Loads the project and the plug-ins, starts the D-Bus service, the
    // drivers, the servers and the rule engine, waits for a termination
    // signal, then stops and closes the plug-ins; returns 0.
    int main(const std::vector<std::string>& args) override;
};
