// One MQTT 3.1.1 client of the MQTT library: the broker address, the
// client identifier and the connected flag that publishers read on any
// thread.
#pragma once

#include "mqttcommon/MQTTNetworkLoop.h"
#include "plugin_abi/DriverInterfaces.h"

#include <atomic>
#include <chrono>
#include <string>

struct mosquitto;

class MQTTConnecter : public AbstractConnecter {
public:
    // An empty `clientId` is replaced by 32 hexadecimal digits of a new
    // time-based UUID.
    MQTTConnecter(const char* host, unsigned port, unsigned keepAlive, std::string clientId);
    ~MQTTConnecter() override;
    MQTTConnecter(const MQTTConnecter&) = delete;
    MQTTConnecter& operator=(const MQTTConnecter&) = delete;

    // Starts the network thread, which connects in the background and
    // reconnects every 3 s after a loss; the callbacks report the result.
    // False (and nothing started) when the client cannot connect at all
    // (no client, failed TLS set-up, refused Keepalive). Prints nothing.
    bool connect() override;
    // Ends the network thread: at once while not connected, otherwise
    // after the DISCONNECT went out or kStopGrace passed.
    void disconnect() override;
    bool isConnect() override;
    static constexpr std::chrono::seconds kStopGrace{2};

    void setConnectStatus(bool connected);
    unsigned keepAlive() const { return keepAlive_; }
    int username_pw_set(const char* user, const char* password);
    // TLS with the CA file, client certificate and key, each a file name in
    // its folder under ../Certificates/MQTT/ (relative to the runtime's
    // working directory): trusted/, client/cert/ and then client/certs/
    // for the certificate (a file in cert/ wins), client/private/. A name
    // that is not a plain file name is refused. Returns MOSQ_ERR_SUCCESS,
    // or MOSQ_ERR_INVAL on any failure (tlsFailure() says why); after a
    // failure the client never connects, so nothing goes to the broker
    // unencrypted.
    int setSecure(const std::string& caFile, const std::string& certFile, const std::string& keyFile);
    // The result of a failed TLS set-up, or 0, and what failed.
    int tlsError() const { return tlsError_; }
    const std::string& tlsFailure() const { return tlsFailure_; }

    // Null when the library refused to create the client (e.g. a client id
    // that is not valid UTF-8); such a connecter never connects.
    mosquitto* handle() const { return handle_; }
    const std::string& clientId() const { return clientId_; }

private:
    std::string host_;
    unsigned port_;
    unsigned keepAlive_;
    std::string clientId_;
    bool cleanSession_ = true;
    mosquitto* handle_ = nullptr;
    std::atomic<bool> connected_{false};
    int tlsError_ = 0;
    std::string tlsFailure_;
    MQTTNetworkLoop loop_;
};
