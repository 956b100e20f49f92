// TLS for a libmosquitto client from the certificate folders beside the
// runtime's working folder (../Certificates/MQTT/...), which the device
// agent fills.
#pragma once

#include <string>
#include <vector>

struct mosquitto;

// Folders, relative to the runtime's working directory.
extern const char* const kMqttTrustedDir;
extern const char* const kMqttClientCertsDir;  // filled by the device agent
extern const char* const kMqttClientCertDir;   // the driver's hand-filled folder, read first
extern const char* const kMqttClientKeyDir;

// The TLS files as configured: bare file names, empty for none (the CA
// then is "ca.crt").
struct MQTTTlsFiles {
    std::string ca;
    std::string cert;
    std::string key;
};

// The first configured name that is not a plain file name (it would leave
// its folder); null when all are plain.
const std::string* notPlainFileName(const MQTTTlsFiles& files);

// Gives `handle` the CA from the trusted folder, the client certificate
// from the first of `certDirs` that holds it and the key from the private
// folder. Returns an empty text on success, otherwise the call that failed
// and why; the client then holds no TLS settings and must not connect.
std::string setUpTls(mosquitto* handle, const MQTTTlsFiles& files, const std::vector<std::string>& certDirs);
