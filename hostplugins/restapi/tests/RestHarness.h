// What the REST plug-in's tests share: an in-process HTTP(S) client, curl,
// raw socket connections for requests no client library would send, the
// plug-in host program, and the settings and certificate files of a
// start-up under GATEWAY_ROOT.
#pragma once

#include "ThreadPoolDrain.h"
#include "testsupport/Support.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace resttest {

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
};

// One request through cpprestsdk's client to `base` (scheme, host and port);
// `target` is the path and query exactly as sent. HTTPS certificates are
// not verified (they are self-signed).
Reply request(const std::string& base, const std::string& method, const std::string& target,
              const std::string& body = {});

// Sends `text` to 127.0.0.1:port, reads until the peer closes (or 30 s
// pass) and returns what came back.
std::string rawExchange(int port, const std::string& text);
// The same over TLS (the server's certificate is not verified); empty when
// the handshake fails.
std::string tlsExchange(int port, const std::string& text);

// A TCP connection to 127.0.0.1:port that sends what the test says when it
// says it, as a slow or broken client would.
class RawConnection {
public:
    // `receiveBuffer`: when not 0, the socket's receive buffer size, as a
    // slow client's would be.
    explicit RawConnection(int port, int receiveBuffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False when not all of `text` could be sent.
    bool send(const std::string& text);
    // What arrives until the peer closes or `timeout` passes without data.
    std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True once receive has seen the peer close (or reset) the connection.
    bool peerClosed() const { return peerClosed_; }

private:
    int fd_;
    bool peerClosed_ = false;
};

// A listening TCP socket on 127.0.0.1:port, as another program holding the
// port would have; closed by the destructor.
class HeldPort {
public:
    explicit HeldPort(int port);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

private:
    int fd_;
};

// A fresh GATEWAY_ROOT for this process, with the folders the plug-in reads.
class InstallationRoot {
public:
    InstallationRoot();
    ~InstallationRoot();

    const testsupport::TempDir& dir() const { return dir_; }
    // Writes /app/Web/public/File/<name>.
    void writeWebFile(const std::string& name, const std::string& content) const;
    void removeWebFile(const std::string& name) const;
    // Writes TavrinSetting.json.
    void writeSettings(const std::string& json) const { writeWebFile("TavrinSetting.json", json); }
    // A self-signed certificate and its key, made with openssl, at the
    // given paths below the root.
    void makeCertificate(const std::string& certPath, const std::string& keyPath) const;

private:
    testsupport::TempDir dir_;
};

// curl run with `arguments` (the URL among them): the status it got (0 for
// none) and the body.
Reply curl(const std::vector<std::string>& arguments);

// The plug-in host program running one plug-in under `root`, its standard
// output and error in files there. Killed by the destructor unless stopped.
class HostProcess {
public:
    // `maxDescriptors`: when not 0, the host may open no more descriptors.
    HostProcess(const InstallationRoot& root, const std::string& hostProgram, const std::string& plugin,
                const std::map<std::string, std::string>& env = {}, int maxDescriptors = 0);

    pid_t pid() const { return process_->pid(); }
    // Processor time the host has used so far, user and system.
    std::chrono::milliseconds cpuTime() const;
    std::string out() const { return testsupport::readFile(outFile_); }
    std::string err() const { return testsupport::readFile(errFile_); }
    // Waits until standard output or error holds `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // SIGTERM; the exit status.
    int stop();

private:
    std::string outFile_;
    std::string errFile_;
    std::unique_ptr<testsupport::Process> process_;
};

}  // namespace resttest
