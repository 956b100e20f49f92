#include "RestHarness.h"

#include <cpprest/http_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace resttest {

Reply request(const std::string& base, const std::string& method, const std::string& target,
              const std::string& body)
{
    web::http::client::http_client_config config;
    config.set_validate_certificates(false);
    config.set_timeout(std::chrono::seconds(60));
    web::http::client::http_client client(base, config);
    web::http::http_request message(method);
    message.set_request_uri(target);
    if (!body.empty())
        message.set_body(body, "application/json");
    web::http::http_response response = client.request(message).get();
    return {response.status_code(), response.extract_string(true).get(), response.headers().content_type()};
}

std::string rawExchange(int port, const std::string& text)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return received;
}

HeldPort::HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)
        throw std::runtime_error("cannot hold port " + std::to_string(port));
}

HeldPort::~HeldPort()
{
    ::close(fd_);
}

InstallationRoot::InstallationRoot()
{
    ::setenv("GATEWAY_ROOT", dir_.path().c_str(), 1);
    dir_.write("app/Web/public/File/.keep", "");
}

InstallationRoot::~InstallationRoot()
{
    ::unsetenv("GATEWAY_ROOT");
}

void InstallationRoot::writeWebFile(const std::string& name, const std::string& content) const
{
    dir_.write("app/Web/public/File/" + name, content);
}

void InstallationRoot::removeWebFile(const std::string& name) const
{
    std::remove(dir_.file("app/Web/public/File/" + name).c_str());
}

void InstallationRoot::makeCertificate(const std::string& certPath, const std::string& keyPath) const
{
    // Creates both parent folders.
    dir_.write(certPath, "");
    dir_.write(keyPath, "");
    testsupport::ProcessOptions options;
    options.stdoutFile = options.stderrFile = dir_.file("openssl.log");
    testsupport::Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                  "-subj", "/CN=127.0.0.1", "-keyout", dir_.file(keyPath), "-out",
                                  dir_.file(certPath)},
                                 options);
    if (openssl.wait(std::chrono::seconds(60)) != 0)
        throw std::runtime_error("openssl failed: " + testsupport::readFile(options.stdoutFile));
}

}  // namespace resttest
