// The runtime program's application object: the start-up and shutdown
// sequence of the runtime process.
#pragma once

#include "TerminationWatch.h"

#include <Poco/Util/ServerApplication.h>

class MainApplication : public Poco::Util::ServerApplication {
public:
    // SIGINT, SIGQUIT and SIGTERM, taken by `termination`, end the runtime
    // through the orderly shutdown.
    explicit MainApplication(const TerminationWatch& termination);
    ~MainApplication() override;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    // Loads the project and the plug-ins, starts the D-Bus service, the
    // drivers, the servers and the rule engine, waits for a termination
    // signal, then stops and closes the plug-ins; returns 0.
    int main(const std::vector<std::string>& args) override;

private:
    const TerminationWatch& termination_;
};
