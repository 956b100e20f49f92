/*
 * Loads DriverExecute from XML through a temporary MainConfig and copies it out, so ConfigManager
 * has a usable value even when loading throws.
 */
#include "ConfigManager.h"

#include <iostream>

MainConfig::MainConfig() : XMLObject("Config")
{
    MapMember(&DriverExecute, "DriverExecute");
}

ConfigManager::ConfigManager()
{
    MainConfig config;
    try {
        config.FromXMLFile(".//project//MainConfig.xml");
    } catch (const platform::GException&) {
        std::cout << "Load setting failed" << std::endl;
    }
    DriverExecute = config.DriverExecute;
}

ConfigManager::~ConfigManager() = default;
