// The runtime's main configuration, "MainConfig.xml" in the project folder.
#pragma once

#include "platform/XMLObject.h"

// The record of MainConfig.xml: root element Config.
class MainConfig : public platform::XMLObject {
public:
    MainConfig();

    // Execute the drivers right after initialisation.
    bool DriverExecute = true;
};

// Reads ".//project//MainConfig.xml" on construction. When the file is
// missing or unreadable it prints "Load setting failed" and keeps the
// defaults.
class ConfigManager {
public:
    ConfigManager();
    virtual ~ConfigManager();

    bool DriverExecute = true;
};
