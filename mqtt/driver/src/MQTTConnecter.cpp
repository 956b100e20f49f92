#include "mqttdriver/MQTTConnecter.h"
#include "mqttcommon/MQTTBroker.h"
#include "mqttcommon/MQTTTls.h"

#include <Poco/UUIDGenerator.h>

#include <mosquitto.h>

#include <algorithm>

namespace {

std::string generatedClientId()
{
    std::string text = Poco::UUIDGenerator::defaultGenerator().create().toString();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

}  // namespace

MQTTConnecter::MQTTConnecter(const char* host, unsigned port, unsigned keepAlive, std::string clientId)
    : host_(host), port_(port), keepAlive_(keepAlive), clientId_(std::move(clientId))
{
    if (clientId_.empty())
        clientId_ = generatedClientId();
    handle_ = mosquitto_new(clientId_.c_str(), cleanSession_, nullptr);
}

MQTTConnecter::~MQTTConnecter()
{
    disconnect();
    if (handle_ != nullptr)
        mosquitto_destroy(handle_);
}

bool MQTTConnecter::connect()
{
    if (connected_)
        return true;
    if (handle_ == nullptr || tlsError_ != MOSQ_ERR_SUCCESS)
        return false;
    int version = MQTT_PROTOCOL_V311;
    mosquitto_opts_set(handle_, MOSQ_OPT_PROTOCOL_VERSION, &version);
    if (mosquitto_connect_bind(handle_, host_.c_str(), static_cast<int>(port_), static_cast<int>(keepAlive_),
                               nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    connected_ = true;
    return true;
}

void MQTTConnecter::disconnect()
{
    disconnectClient();
}

int MQTTConnecter::disconnectClient()
{
    if (!connected_ || handle_ == nullptr)
        return 0;
    const int rc = mosquitto_disconnect(handle_);
    if (rc == MOSQ_ERR_SUCCESS)
        connected_ = false;
    return rc;
}

bool MQTTConnecter::isConnect()
{
    return connected_;
}

void MQTTConnecter::setConnectStatus(bool connected)
{
    connected_ = connected;
}

int MQTTConnecter::username_pw_set(const char* user, const char* password)
{
    if (handle_ == nullptr)
        return MOSQ_ERR_INVAL;
    return mosquitto_username_pw_set(handle_, user, password);
}

int MQTTConnecter::setSecure(const std::string& caFile, const std::string& certFile, const std::string& keyFile)
{
    if (handle_ == nullptr)
        return MOSQ_ERR_INVAL;
    const MQTTTlsFiles files{caFile, certFile, keyFile};
    if (const std::string* name = notPlainFileName(files)) {
        tlsFailure_ = "certificate file name '" + *name + "' is not a plain file name";
        tlsError_ = MOSQ_ERR_INVAL;
        return tlsError_;
    }
    // Certificates placed by hand in client/cert/ come first; the device
    // agent installs into client/certs/.
    tlsFailure_ = setUpTls(handle_, files, {kMqttClientCertDir, kMqttClientCertsDir});
    tlsError_ = tlsFailure_.empty() ? MOSQ_ERR_SUCCESS : MOSQ_ERR_INVAL;
    return tlsError_;
}
