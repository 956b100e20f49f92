// What the REST plug-in's tests share: an in-process HTTP(S) client, a raw
// socket exchange for requests no client library would send, and the
// settings and certificate files of a start-up under GATEWAY_ROOT.
#pragma once

#include "testsupport/Support.h"

#include <string>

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

}  // namespace resttest
