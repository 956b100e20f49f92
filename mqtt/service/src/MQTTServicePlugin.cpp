// The server entry points of mqtt-service.so.
#include "MQTTServiceFrame.h"

#include "plugin_abi/ServerEntryPoints.h"

#include <exception>
#include <iostream>

using mqttservice::ServiceFrame;

extern "C" {

bool serverInitialize(const char* dir)
{
    try {
        // A null directory gives a path relative to the working directory. The file name is
        // appended directly, so dir must end with its separator.
        return ServiceFrame::instance().initialize(dir ? dir : "");
    } catch (const std::exception& e) {
        // Nothing may cross the plug-in boundary.
        std::cerr << "[MQTT] initialisation failed: " << e.what() << std::endl;
        return false;
    }
}

bool serverStart()
{
    ServiceFrame::instance().start();
    // start() returns no result, so true says nothing about whether a broker was reached.
    return true;
}

void serverStop()
{
    ServiceFrame::instance().stop();
}

void serverClose()
{
    ServiceFrame::instance().close();
}

const char* getServerDescription()
{
    return "MQTTService";
}

const char* getServerVersion()
{
    return "0.0.1";
}

void getTALVIKLibrary() {}
}
