// A server plug-in that records its calls (CallLog.h). When the environment
// variable FAKE_SERVER_RUNS_DRIVERS is set, serverStart and serverStop also
// invoke the run-drivers callable through the method-table library, on the
// calling thread, as that library may do at any time.
#include "CallLog.h"

#include "calvero/Calvero.h"
#include "plugin_abi/ServerEntryPoints.h"

namespace {

void runDriversIfAsked()
{
    if (std::getenv("FAKE_SERVER_RUNS_DRIVERS") != nullptr)
        calveroInvokeRun();
}

}  // namespace

extern "C" {

bool serverInitialize(const char* dir)
{
    logCall(PLUGIN_NAME, "serverInitialize", dir);
    // What the runtime handed to the method-table library, once it did.
    std::string project = calveroProjectDirectory();
    if (!project.empty())
        logCall(PLUGIN_NAME, "methodTableProject", project);
    return true;
}

bool serverStart()
{
    logCall(PLUGIN_NAME, "serverStart");
    runDriversIfAsked();
    return true;
}

void serverStop()
{
    logCall(PLUGIN_NAME, "serverStop");
    runDriversIfAsked();
}

void serverClose()
{
    logCall(PLUGIN_NAME, "serverClose");
}

const char* getServerDescription()
{
    return PLUGIN_NAME;
}

const char* getServerVersion()
{
    return "0.0.1";
}

void getTALVIKLibrary() {}

}  // extern "C"
