/*
 * Wraps one mosquitto client and the network loop that drives it. Credentials and TLS are set on
 * the handle before connect() starts the loop; a TLS failure is remembered and blocks every later
 * connect().
 */
#include "mqttdriver/MQTTConnecter.h"
#include "mqttcommon/MQTTBroker.h"
#include "mqttcommon/MQTTTls.h"

#include <Poco/UUIDGenerator.h>

#include <mosquitto.h>

#include <algorithm>

namespace {

std::string generatedClientId()
{
    // The text form has 36 characters; without its 4 hyphens 32 remain.
    std::string text = Poco::UUIDGenerator::defaultGenerator().create().toString();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

}  // namespace

// Members initialize in declaration order: handle_ needs clientId_ and cleanSession_ ready, and
// loop_ needs handle_.
MQTTConnecter::MQTTConnecter(const char* host, unsigned port, unsigned keepAlive, std::string clientId)
    : host_(host),
      port_(port),
      keepAlive_(keepAlive),
      clientId_(clientId.empty() ? generatedClientId() : std::move(clientId)),
      handle_(mosquitto_new(clientId_.c_str(), cleanSession_, nullptr)),
      loop_(handle_, MQTTNetworkLoop::ReconnectDelay{3, 3, false})
{
}

MQTTConnecter::~MQTTConnecter()
{
    // The loop works on handle_, so it must stop before the handle is destroyed.
    loop_.stop(std::chrono::milliseconds(0));
    if (handle_ != nullptr)
        mosquitto_destroy(handle_);
}

bool MQTTConnecter::connect()
{
    if (handle_ == nullptr || tlsError_ != MOSQ_ERR_SUCCESS || !MQTTNetworkLoop::acceptsKeepalive(int(keepAlive_)))
        return false;
    // Set before the loop starts, so that the first connection already uses it.
    int version = MQTT_PROTOCOL_V311;
    mosquitto_opts_set(handle_, MOSQ_OPT_PROTOCOL_VERSION, &version);
    loop_.start(host_, static_cast<int>(port_), static_cast<int>(keepAlive_));
    return true;
}

void MQTTConnecter::disconnect()
{
    // The grace period lets the DISCONNECT go out; without a connection there is nothing to wait
    // for.
    loop_.stop(connected_ ? std::chrono::milliseconds(kStopGrace) : std::chrono::milliseconds(0));
    // Cleared after the stop, since callbacks may still set the flag while the network thread
    // runs.
    connected_ = false;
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
    // An empty failure text means success, so the code follows from the text.
    tlsError_ = tlsFailure_.empty() ? MOSQ_ERR_SUCCESS : MOSQ_ERR_INVAL;
    return tlsError_;
}
