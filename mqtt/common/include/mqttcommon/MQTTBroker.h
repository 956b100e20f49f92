// The broker settings element both MQTT plug-ins read: `Broker` in every
// task element of MQTTService.xml, `Connecter` in every task element of
// MQTT.dri. Same members and defaults in both files; an element missing
// from the file keeps its default.
#pragma once

#include "platform/XMLObject.h"

#include <string>

class MQTTBroker : public platform::XMLObject {
public:
    MQTTBroker() : MQTTBroker("MQTTBroker") {}

    std::string IP = "127.0.0.1";
    int Port = 1883;
    int Keepalive = 60;
    std::string ClientID;
    std::string Username;
    std::string Password;
    int isSecure = 0;
    std::string CACertFile;
    std::string CertFile;
    std::string KeyFile;

protected:
    explicit MQTTBroker(std::string tag);
};

// True when a certificate file name from a configuration has no folder part
// (no "/", not "." or ".."), so the file it names stays inside its
// certificate folder.
bool isPlainFileName(const std::string& name);
