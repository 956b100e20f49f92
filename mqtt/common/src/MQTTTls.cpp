/*
 * Turns configured certificate names into paths and hands them to libmosquitto. setUpTls() builds
 * the paths, with locate() choosing the folder of the client certificate, and calls the library
 * once; only when that fails does diagnose() open the files again to find a reason worth
 * reporting. notPlainFileName() is a separate check, which setUpTls() does not make itself, so
 * callers have to run it first.
 */
#include "mqttcommon/MQTTTls.h"

#include "mqttcommon/MQTTBroker.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char* const kMqttTrustedDir = "../Certificates/MQTT/trusted/";
const char* const kMqttClientCertsDir = "../Certificates/MQTT/client/certs/";
const char* const kMqttClientCertDir = "../Certificates/MQTT/client/cert/";
const char* const kMqttClientKeyDir = "../Certificates/MQTT/client/private/";

namespace {

// Empty when `path` can be opened for reading, else the system's reason.
std::string unreadable(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return std::strerror(errno);
    std::fclose(file);
    return {};
}

// The first folder of `dirs` holding `name`; the first folder when none does.
std::string locate(const std::string& name, const std::vector<std::string>& dirs)
{
    for (const std::string& dir : dirs)
        if (unreadable(dir + name).empty())
            return dir + name;
    // A path is returned even when no folder holds the file, so that the library refuses it and
    // the error text can name a concrete place.
    return dirs.empty() ? name : dirs.front() + name;
}

// Why the library refused the files (it says only "invalid arguments").
std::string diagnose(const std::string& ca, const std::string& cert, const std::string& key)
{
    // The checks stop at the first fault. The pairing of certificate and key comes before their
    // readability, because one without the other is refused however readable it is.
    if (std::string why = unreadable(ca); !why.empty())
        return "CA file '" + ca + "': " + why;
    if (!cert.empty() && key.empty())
        return "certificate '" + cert + "' without a key";
    if (cert.empty() && !key.empty())
        return "key '" + key + "' without a certificate";
    if (!cert.empty())
        if (std::string why = unreadable(cert); !why.empty())
            return "certificate '" + cert + "': " + why;
    if (!key.empty())
        if (std::string why = unreadable(key); !why.empty())
            return "key '" + key + "': " + why;
    // The cause then lies in something other than access to the files.
    return "files readable";
}

}  // namespace

const std::string* notPlainFileName(const MQTTTlsFiles& files)
{
    // The order CA, certificate, key decides which name is reported when several are bad.
    for (const std::string* name : {&files.ca, &files.cert, &files.key})
        if (!isPlainFileName(*name))
            return name;
    return nullptr;
}

std::string setUpTls(mosquitto* handle, const MQTTTlsFiles& files, const std::vector<std::string>& certDirs)
{
    const std::string ca = kMqttTrustedDir + (files.ca.empty() ? std::string("ca.crt") : files.ca);
    const std::string cert = files.cert.empty() ? std::string() : locate(files.cert, certDirs);
    const std::string key = files.key.empty() ? std::string() : kMqttClientKeyDir + files.key;
    // Null, not an empty text, tells the library that there is no client certificate or key; the
    // last null means no callback for a key's passphrase.
    const int rc = mosquitto_tls_set(handle, ca.c_str(), nullptr, cert.empty() ? nullptr : cert.c_str(),
                                     key.empty() ? nullptr : key.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
        return {};
    return std::string("mosquitto_tls_set failed (") + mosquitto_strerror(rc) + "): " + diagnose(ca, cert, key);
}
