// A driver plug-in's configuration file (Modbus.dri, TALVIK_YK.dri,
// TALVIK_EIP.dri or MQTT.dri, by the plug-in source linked in) read through
// the plug-in's own entry point, with the variables its items bind to
// registered; the tasks are built, never run, and removed again.
#include "FuzzSupport.h"

#include "plugin_abi/DriverEntryPoints.h"
#include "plugin_abi/DriverFrame.h"

static fuzz::Workspace workspace("driver");

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceStdout();
    fuzz::registerTypedVariables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    workspace.write(driverDefinition().configFile, std::string(reinterpret_cast<const char*>(data), size));
    driverInitialize((workspace.path() + "/").c_str());
    removeAllTask();
    return 0;
}
