/*
 * Runs a private mosquitto broker on a loopback port and offers a libmosquitto client for talking
 * to it. The broker prepares certificates, passwords and configuration once, then can be started,
 * stopped and paused repeatedly on the same port. The client connects in its constructor and
 * leaves network traffic to the library's own thread, whose callbacks record results in members
 * guarded by mutex_. The calling thread polls those members under the same lock, which is how the
 * blocking methods learn that a connect, subscribe or publish was answered or that a message
 * arrived.
 */
#include "testsupport/MosquittoBroker.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

// Runs a helper program to its end and throws when it fails. argv needs at least two entries,
// because the error text quotes argv[0] and argv[1].
void run(const std::vector<std::string>& argv, const std::string& dir)
{
    ProcessOptions o;
    o.workingDirectory = dir;
    o.stdoutFile = dir + "/openssl.out";
    o.stderrFile = dir + "/openssl.err";
    Process p(argv, o);
    if (p.wait(std::chrono::seconds(60)) != 0)
        throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + ": " + readFile(dir + "/openssl.err"));
}

// Tells whether something is listening on the port; the connection is closed at once without any
// MQTT traffic.
bool acceptsConnections(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void initLibrary()
{
    // The library's global setup must happen once per process and before any client is created,
    // however many clients or threads there are.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// The order matters: the configuration names the certificate and password files, and the broker
// reads all of them when it starts.
MosquittoBroker::MosquittoBroker(const BrokerOptions& options) : options_(options)
{
    port_ = freeLoopbackPort();
    if (options_.tls)
        makeCertificates();
    // -c creates the file anew and -b takes the password from the command line, so the tool does
    // not prompt.
    if (!options_.username.empty())
        run({"mosquitto_passwd", "-b", "-c", dir_.file("passwords"), options_.username, options_.password}, dir_.path());
    writeConfig();
    start();
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

// Builds a small certificate authority in the broker's folder and uses it to sign one server and
// one client certificate. The CA must come first, since both signings read ca.crt and ca.key.
void MosquittoBroker::makeCertificates()
{
    const std::string& d = dir_.path();
    // -nodes leaves the keys unencrypted, so neither broker nor client is asked for a passphrase.
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"openssl", "req"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv, d);
    };
    req({"-x509", "-days", "2", "-subj", "/CN=Test CA", "-keyout", "ca.key", "-out", "ca.crt"});
    // Clients connect by IP address, and host name verification needs that address in the
    // certificate's alternative names.
    dir_.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    dir_.write("client.ext", "extendedKeyUsage=clientAuth\n");
    for (const std::string name : {"server", "client"}) {
        // Without -x509 this makes a signing request and a new key; the next command turns the
        // request into a certificate signed by the CA.
        req({"-subj", "/CN=" + (name == "server" ? std::string("127.0.0.1") : std::string("test-client")),
             "-keyout", name + ".key", "-out", name + ".csr"});
        run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt"},
            d);
    }
}

void MosquittoBroker::writeConfig()
{
    std::string c;
    c += "user root\n";  // keep reading the temp folder when tests run as root
    c += "persistence false\n";
    c += "log_dest file " + dir_.file("mosquitto.log") + "\n";
    c += options_.logPackets ? "log_type all\n" : "log_type error\nlog_type warning\nlog_type notice\n";
    // The certificate options further down apply to the listener defined before them, so this line
    // has to precede them.
    c += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (options_.username.empty()) {
        c += "allow_anonymous true\n";
    } else {
        c += "allow_anonymous false\n";
        c += "password_file " + dir_.file("passwords") + "\n";
    }
    if (options_.tls) {
        c += "cafile " + caFile() + "\n";
        c += "certfile " + dir_.file("server.crt") + "\n";
        c += "keyfile " + dir_.file("server.key") + "\n";
        // When true, the broker turns away clients that present no certificate signed by the CA
        // above.
        c += std::string("require_certificate ") + (options_.requireCertificate ? "true" : "false") + "\n";
    }
    dir_.write("mosquitto.conf", c);
}

// Returns once the port accepts connections, and does nothing if the broker is already held. An
// early exit or 20 seconds without a listener throws with the broker's output.
void MosquittoBroker::start()
{
    if (process_)
        return;
    ProcessOptions o;
    o.workingDirectory = dir_.path();
    o.stdoutFile = dir_.file("mosquitto.out");
    o.stderrFile = dir_.file("mosquitto.err");
    std::vector<std::string> argv{"mosquitto", "-c", dir_.file("mosquitto.conf")};
    // A negative cpu means no pinning. With cpu 2 the command becomes "taskset -c 2 mosquitto -c
    // ...", and taskset replaces itself with the broker, so signals still reach the broker
    // directly.
    if (options_.cpu >= 0)
        argv.insert(argv.begin(), {"taskset", "-c", std::to_string(options_.cpu)});
    process_ = std::make_unique<Process>(argv, o);
    if (!waitFor([&] { return acceptsConnections(port_) || !process_->running(); }, std::chrono::seconds(20)) ||
        !process_->running()) {
        // Cleared before throwing so that a later start() is not taken for a repeat.
        process_.reset();
        throw std::runtime_error("mosquitto did not start: " + readFile(dir_.file("mosquitto.err")) + log());
    }
}

void MosquittoBroker::stop()
{
    if (!process_)
        return;
    process_->signal(SIGTERM);
    process_->signal(SIGCONT);  // a paused broker ends too
    process_->wait(std::chrono::seconds(10));
    process_.reset();  // kills the group if it did not end
}

// SIGSTOP leaves the sockets open, so clients notice missing replies rather than a closed
// connection. resume() continues from the same state.
void MosquittoBroker::pause()
{
    if (process_)
        process_->signal(SIGSTOP);
}

void MosquittoBroker::resume()
{
    if (process_)
        process_->signal(SIGCONT);
}

std::string MosquittoBroker::log() const
{
    return readFile(dir_.file("mosquitto.log"));
}

// Blocks until the broker accepts the session and throws otherwise, so a constructed client is one
// that has been connected.
MqttTestClient::MqttTestClient(const MosquittoBroker& broker, const MqttClientOptions& options)
{
    initLibrary();
    // A null id makes the library generate one, which is allowed because the session is clean.
    // Passing this gives the static callbacks their way back to the object.
    handle_ = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), true, this);
    if (!handle_)
        throw std::runtime_error("mosquitto_new failed");
    // Callbacks are set before the network thread starts, so no early event is missed.
    mosquitto_connect_callback_set(handle_, &MqttTestClient::onConnect);
    mosquitto_message_callback_set(handle_, &MqttTestClient::onMessage);
    mosquitto_subscribe_callback_set(handle_, &MqttTestClient::onSubscribe);
    mosquitto_publish_callback_set(handle_, &MqttTestClient::onPublish);
    // The user name decides where both values come from: without one in the options, the broker's
    // own name and password are used and options.password is ignored.
    std::string user = options.username.empty() ? broker.options().username : options.username;
    std::string pass = options.username.empty() ? broker.options().password : options.password;
    if (!user.empty())
        mosquitto_username_pw_set(handle_, user.c_str(), pass.c_str());
    // The will is part of the connect packet, so it must be set before mosquitto_connect.
    if (!options.willTopic.empty())
        mosquitto_will_set(handle_, options.willTopic.c_str(), static_cast<int>(options.willPayload.size()),
                           options.willPayload.data(), options.willQos, options.willRetain);
    if (broker.options().tls) {
        // Without a client certificate the connection is still encrypted and the broker is still
        // checked against the CA.
        bool cert = options.useClientCertificate;
        std::string certFile = broker.clientCertFile(), keyFile = broker.clientKeyFile();
        mosquitto_tls_set(handle_, broker.caFile().c_str(), nullptr, cert ? certFile.c_str() : nullptr,
                          cert ? keyFile.c_str() : nullptr, nullptr);
    }
    int rc = mosquitto_connect(handle_, broker.host().c_str(), broker.port(), 30);
    // mosquitto_connect only begins the session; the broker's answer arrives on the thread started
    // here, through onConnect.
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_start(handle_);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(handle_);
        throw std::runtime_error(std::string("test client cannot connect: ") + mosquitto_strerror(rc));
    }
    // Stays -1 if no answer arrives within 15 seconds; 0 means accepted, and other values are the
    // broker's refusal code.
    int result = -1;
    waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        result = connectResult_;
        return result >= 0;
    }, std::chrono::seconds(15));
    if (result != 0) {
        // A constructor that throws does not run the destructor, so the handle and its thread have
        // to be released here.
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, true);
        mosquitto_destroy(handle_);
        throw std::runtime_error("test client refused by the broker: " + std::to_string(result));
    }
}

MqttTestClient::~MqttTestClient()
{
    mosquitto_disconnect(handle_);
    // The thread must be gone before the handle is destroyed and the members its callbacks use go
    // away.
    mosquitto_loop_stop(handle_, true);
    mosquitto_destroy(handle_);
}

void MqttTestClient::onConnect(mosquitto*, void* self, int rc)
{
    auto* c = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    // Keeps the first answer only, so a later automatic reconnect does not change the outcome the
    // constructor saw.
    if (c->connectResult_ < 0)
        c->connectResult_ = rc;
}

void MqttTestClient::onMessage(mosquitto*, void* self, const mosquitto_message* msg)
{
    auto* c = static_cast<MqttTestClient*>(self);
    MqttMessage m;
    m.topic = msg->topic;
    // Copied by length because a payload may contain zero bytes, and copied at all because the
    // library frees the message after the callback.
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    m.qos = msg->qos;
    m.retain = msg->retain;
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->messages_.push_back(std::move(m));
}

void MqttTestClient::onSubscribe(mosquitto*, void* self, int mid, int, const int*)
{
    auto* c = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->subscribed_.push_back(mid);
}

// Called when the broker has completed the handshake for QoS 1 or 2; for QoS 0 it means only that
// the message was sent.
void MqttTestClient::onPublish(mosquitto*, void* self, int mid)
{
    auto* c = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->published_.push_back(mid);
}

// Returns true once the broker has answered this request, whatever QoS it granted, and false if
// sending fails or 15 seconds pass.
bool MqttTestClient::subscribe(const std::string& filter, int qos)
{
    int mid = 0;
    if (mosquitto_subscribe(handle_, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    return waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // The answer may be recorded before this wait begins; searching the list of ids finds it
        // either way.
        return std::find(subscribed_.begin(), subscribed_.end(), mid) != subscribed_.end();
    }, std::chrono::seconds(15));
}

// Waits for this message's own id, so after a true result at QoS 1 or 2 the broker has taken over
// the message.
bool MqttTestClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    int mid = 0;
    if (mosquitto_publish(handle_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          retain) != MOSQ_ERR_SUCCESS)
        return false;
    return waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(published_.begin(), published_.end(), mid) != published_.end();
    }, std::chrono::seconds(15));
}

std::vector<MqttMessage> MqttTestClient::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Forgets received messages so that a following wait cannot match an old one. Subscriptions stay
// active.
void MqttTestClient::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

// Searches from the oldest stored message, so one that arrived before the call also counts. The
// message stays in the list, and found, which may be null, is written only on success.
bool MqttTestClient::waitForMessage(const std::function<bool(const MqttMessage&)>& match, MqttMessage* found,
                                    std::chrono::milliseconds timeout)
{
    return waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : messages_) {
            // match runs with mutex_ held, so it must not call methods of this client that take
            // the lock, such as messages().
            if (match(m)) {
                if (found)
                    *found = m;
                return true;
            }
        }
        return false;
    }, timeout);
}

bool MqttTestClient::waitForTopic(const std::string& topic, MqttMessage* found, std::chrono::milliseconds timeout)
{
    return waitForMessage([&](const MqttMessage& m) { return m.topic == topic; }, found, timeout);
}

void MqttTestClient::dropConnection()
{
    int fd = mosquitto_socket(handle_);
    // Cuts the TCP connection without an MQTT disconnect, so the broker sees an abnormal end and
    // publishes the will. The descriptor is left for the library to close, and its network thread
    // then reconnects.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

}  // namespace testsupport
