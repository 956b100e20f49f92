/*
 * Ties each broker setting to its name in the XML file, and tells bare file names from paths.
 */
#include "mqttcommon/MQTTBroker.h"

MQTTBroker::MQTTBroker(std::string tag) : XMLObject(std::move(tag))
{
    MapMember(&IP, "IP");
    MapMember(&Port, "Port");
    MapMember(&Keepalive, "Keepalive");
    MapMember(&ClientID, "ClientID");
    MapMember(&Username, "Username");
    MapMember(&Password, "Password");
    MapMember(&isSecure, "isSecure");
    MapMember(&CACertFile, "CACertFile");
    MapMember(&CertFile, "CertFile");
    MapMember(&KeyFile, "KeyFile");
}

bool isPlainFileName(const std::string& name)
{
    // "../ca.crt" fails for its slash and ".." by comparison; an empty name passes, since it
    // stands for no file.
    return name.find('/') == std::string::npos && name != "." && name != "..";
}
