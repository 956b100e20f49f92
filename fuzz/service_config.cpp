// MQTTService.xml and MainConfig.xml (the first byte picks the file): the
// service builds its tasks from the one (over variables of every data
// type; the connections are made, never opened) and closes again; the
// runtime reads its settings from the other.
#include "FuzzSupport.h"

#include "ConfigManager.h"
#include "MQTTServiceFrame.h"

#include <unistd.h>

static fuzz::Workspace workspace("service");

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceStdout();
    fuzz::registerTypedVariables();
    // The runtime reads its main configuration relative to its folder.
    return ::chdir(workspace.path().c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        workspace.write("project/MainConfig.xml", text);
        ConfigManager config;
        return 0;
    }
    workspace.write("MQTTService.xml", text);
    mqttservice::ServiceFrame::instance().initialize(workspace.path() + "/");
    mqttservice::ServiceFrame::instance().close();
    return 0;
}
