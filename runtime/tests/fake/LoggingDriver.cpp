// A driver plug-in that only records its calls (CallLog.h). Built in
// variants by compile definitions: PLUGIN_NAME, INIT_RESULT, and
// WITHOUT_MARKER / WITHOUT_VERSION / EXECUTE_THROWS.
#include "CallLog.h"

#include "plugin_abi/DriverEntryPoints.h"

#include <stdexcept>

extern "C" {

bool driverInitialize(const char* dir)
{
    logCall(PLUGIN_NAME, "driverInitialize", dir);
    return INIT_RESULT;
}

void driverExecute()
{
    logCall(PLUGIN_NAME, "driverExecute");
#ifdef EXECUTE_THROWS
    throw std::runtime_error("no thread available");
#endif
}

void driverStop()
{
    logCall(PLUGIN_NAME, "driverStop");
}

void driverClose()
{
    logCall(PLUGIN_NAME, "driverClose");
}

void getAllTask(std::vector<AbstractTask*>&) {}

unsigned getTaskCount()
{
    return 0;
}

AbstractTask* getTask(unsigned)
{
    return nullptr;
}

void removeAllTask() {}

const char* getDriverDescription()
{
    return PLUGIN_NAME;
}

#ifndef WITHOUT_VERSION
const char* getDriverVersion()
{
    return "0.0.1";
}
#endif

#ifndef WITHOUT_MARKER
void getTALVIKLibrary() {}
#endif

}  // extern "C"
