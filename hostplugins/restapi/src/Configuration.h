// Start-up of the REST plug-in: reads TavrinSetting.json, chooses the
// listening address and between HTTP and HTTPS, and opens the dispatcher.
#pragma once

#include "HttpMethod.h"
#include "HttpServer.h"

#include <memory>
#include <string>

// True when `path` can be examined and is a regular file.
bool FileExists(const std::string& path);

class Configuration {
public:
    static constexpr const char* kSettingsPath = "/app/Web/public/File/TavrinSetting.json";
    // The folder of RtuToMqttVariable.json and TcpToMqttVariable.json.
    static constexpr const char* kMappingFolder = "/app/Web/public/File";
    static constexpr const char* kCertPathDefault = "/app/Certificates/HTTPS/certs/server.crt";
    static constexpr const char* kKeyPathDefault = "/app/Certificates/HTTPS/key/server.key";

    ~Configuration() { Shutdown(); }

    // Start-up, then serves for good; returns only when the plug-in is
    // disabled, its settings cannot be read, its Port is not 1 to 65535 or
    // the server failed to open.
    void Run();
    // The start-up alone: true when the server is open and serving.
    bool Open();

    // Each getter reads the whole settings file again and applies its
    // default when the key is missing; a missing or malformed file or a key
    // of the wrong JSON type throws web::json::json_exception.
    bool GetEnable(const std::string& path) const;
    // The port as the decimal text of the number (as written when it is not
    // a whole number).
    std::string GetPort(const std::string& path) const;
    std::string GetNetworkCardName(const std::string& path) const;
    std::string GetScheme(const std::string& path) const;
    std::string GetCertPath(const std::string& path) const;
    std::string GetKeyPath(const std::string& path) const;

    // The interface's IPv4 address as dotted text; empty on any failure.
    static std::string GetIP(const std::string& interfaceName);

    // Create and open a plain HTTP or an HTTPS server on the URL's host and
    // port; throw when it cannot listen there, and for HTTPS when the
    // certificate or the key cannot be loaded or do not belong together.
    void Initialize(const std::string& url);
    void Initialize(const std::string& url, const std::string& certPath, const std::string& keyPath);
    // Closes the server, when there is one, and waits for the close.
    void Shutdown();

private:
    void openServer(const std::string& url, std::shared_ptr<boost::asio::ssl::context> tls, const char* banner);

    std::unique_ptr<HttpMethod> dispatcher_;
    // Closed before the dispatcher it calls goes.
    std::unique_ptr<HttpServer> server_;
};
