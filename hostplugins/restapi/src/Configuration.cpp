/*
 * Turns the settings file into a running listener. Open reads the settings, opens the variable
 * library, settles address, port and scheme, and passes a URL to one of the two Initialize
 * overloads, which both end in openServer. There the route tables go into the dispatcher, and the
 * server gets a handler that refers to that dispatcher, so Shutdown has to take them down in the
 * reverse order. Unreadable settings and a listener that fails to open are logged and become a
 * false result, on which Run returns.
 */
#include "Configuration.h"

#include "DBus.h"
#include "FunctionList.h"
#include "WebJson.h"
#include "platform/HostPath.h"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace {

// The text of `key`, or empty text when the file has no such key.
std::string stringSetting(const std::string& path, const char* key)
{
    const web::json::value settings = WebJson().ReadFile(path);
    return settings.has_field(key) ? settings.at(key).as_string() : std::string();
}

// Throws unless `port` is the decimal text of a TCP port, 1 to 65535: the
// server would otherwise take the port modulo 65536, or any free port for
// 0 or none.
void requireTcpPort(const std::string& port)
{
    if (port.empty())
        throw std::invalid_argument("no Port is set");
    // At most five digits get through, so std::stoi below can neither throw nor overflow. "65536"
    // passes here and fails the range test; "8080.5" and "-1" fail here on the dot and the sign.
    const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
        throw std::invalid_argument("Port " + port + " is outside 1-65535");
}

// The TLS set-up of the server: options, certificate chain and key.
void setUpTls(boost::asio::ssl::context& context, const std::string& certPath, const std::string& keyPath)
{
    // The sslv23_server context negotiates the protocol version, so SSLv3 has to be ruled out by
    // option.
    context.set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3);
    context.use_certificate_chain_file(certPath);
    context.use_private_key_file(keyPath, boost::asio::ssl::context::pem);
    // Finds a mismatched pair at start-up instead of in the first client's handshake.
    if (SSL_CTX_check_private_key(context.native_handle()) != 1)
        throw std::runtime_error("the key does not belong to the certificate");
}

}  // namespace

bool FileExists(const std::string& path)
{
    struct stat info;
    // stat follows symbolic links, so a link to a regular file counts, while a folder does not.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool Configuration::GetEnable(const std::string& path) const
{
    const web::json::value settings = WebJson().ReadFile(path);
    // A missing key counts as disabled: Open then returns false before it has opened the library.
    if (!settings.has_field("Enable")) {
        std::cerr << "Error: Enable field does not exist in the JSON file." << std::endl;
        return false;
    }
    return settings.at("Enable").as_bool();
}

std::string Configuration::GetPort(const std::string& path) const
{
    const web::json::value settings = WebJson().ReadFile(path);
    // The empty text ends in requireTcpPort, which reports that no Port is set.
    if (!settings.has_field("Port"))
        return {};
    // The number as written: one out of range or with a fraction is refused
    // at start-up, never cut down to some other port.
    const web::json::number& port = settings.at("Port").as_number();
    // 8080 gives "8080" and 70000 gives "70000", which the range test then refuses; 8080.5 is no
    // int64 and keeps its JSON text.
    return port.is_int64() ? std::to_string(port.to_int64()) : settings.at("Port").serialize();
}

std::string Configuration::GetNetworkCardName(const std::string& path) const
{
    return stringSetting(path, "NetworkCardName");
}

std::string Configuration::GetScheme(const std::string& path) const
{
    const web::json::value settings = WebJson().ReadFile(path);
    return settings.has_field("Scheme") ? settings.at("Scheme").as_string() : std::string("http");
}

std::string Configuration::GetCertPath(const std::string& path) const
{
    return stringSetting(path, "CertPath");
}

std::string Configuration::GetKeyPath(const std::string& path) const
{
    return stringSetting(path, "KeyPath");
}

std::string Configuration::GetIP(const std::string& interfaceName)
{
    // The datagram socket only serves as a handle for the interface query; nothing is sent through
    // it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return {};
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // Copying one byte less than the zeroed field holds keeps the name terminated; a longer name
    // is cut.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    const int result = ::ioctl(fd, SIOCGIFADDR, &request);
    ::close(fd);
    // The address is read as a sockaddr_in below, which is valid for the AF_INET family alone.
    if (result < 0 || request.ifr_addr.sa_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const struct sockaddr_in*>(&request.ifr_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

void Configuration::openServer(const std::string& url, std::shared_ptr<boost::asio::ssl::context> tls,
                               const char* banner)
{
    // The host and port to listen on come from this URI; the builder's text with the closing slash
    // is only printed.
    const web::uri location(url);
    web::uri_builder builder(location);
    builder.append_path("/");
    const std::string address = builder.to_string();
    // Can be a local object, because the handlers it creates move into the dispatcher.
    const FunctionList routes(platform::hostPath(kMappingFolder));
    dispatcher_ = std::make_unique<HttpMethod>(routes.HandleGetList(), routes.HandlePutList());
    // The server's handler keeps this reference, so the dispatcher must stay in place until the
    // server's threads have ended.
    HttpMethod& dispatcher = *dispatcher_;
    server_ = std::make_unique<HttpServer>([&dispatcher](web::http::http_request& request) { dispatcher.serve(request); },
                                           std::move(tls));
    // The cast relies on the range check that Open makes before it calls Initialize.
    server_->open(location.host(), static_cast<unsigned short>(location.port()));
    std::cout << banner << address << std::endl;
}

void Configuration::Initialize(const std::string& url)
{
    openServer(url, nullptr, "Listening for requests at: ");
}

void Configuration::Initialize(const std::string& url, const std::string& certPath, const std::string& keyPath)
{
    // No verification mode: clients are not asked for a certificate.
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::sslv23_server);
    // Only the certificate set-up is wrapped, so the message with both paths is not given for an
    // address that cannot be opened.
    try {
        setUpTls(*context, certPath, keyPath);
    } catch (const std::exception& error) {
        throw std::runtime_error("HTTPS certificate " + certPath + " or key " + keyPath +
                                 " cannot be used: " + error.what());
    }
    openServer(url, std::move(context), "Listening (HTTPS) for requests at: ");
}

void Configuration::Shutdown()
{
    // The server's destructor joins the threads that run handlers, so no call into the dispatcher
    // is left when the next line frees it. Both resets do nothing on an empty pointer, which
    // allows a Shutdown after a failed start or a second one from the destructor.
    server_.reset();
    dispatcher_.reset();
}

bool Configuration::Open()
{
    const std::string path = platform::hostPath(kSettingsPath);
    DBus dbus;
    // Tells the failure path at the end whether OpenDbusService was called and CloseDbusService is
    // therefore due.
    bool libraryOpen = false;
    try {
        if (!GetEnable(path))
            return false;
        dbus.OpenDbusService();
        libraryOpen = true;
        const std::string port = GetPort(path);
        const std::string interfaceName = GetNetworkCardName(path);
        const std::string scheme = GetScheme(path);
        std::string ip = GetIP(interfaceName);
        if (ip.empty()) {
            std::cerr << "Tavrin: failed to read IP of '" << interfaceName << "', falling back to 0.0.0.0"
                      << std::endl;
            // This address listens on all IPv4 interfaces, so an unknown card name does not stop
            // the start-up.
            ip = "0.0.0.0";
        }
        // Only these two spellings select HTTPS; any other text means plain HTTP.
        bool tls = scheme == "https" || scheme == "HTTPS";
        std::string certPath = GetCertPath(path);
        std::string keyPath = GetKeyPath(path);
        if (certPath.empty())
            certPath = platform::hostPath(kCertPathDefault);
        if (keyPath.empty())
            keyPath = platform::hostPath(kKeyPathDefault);
        // Absent files lead to HTTP, but files that are there and cannot be loaded make Initialize
        // throw, and the start-up fails.
        if (tls && !(FileExists(certPath) && FileExists(keyPath))) {
            std::cerr << "Tavrin: HTTPS requested but cert/key not found (" << certPath << " / " << keyPath
                      << "); falling back to HTTP" << std::endl;
            tls = false;
        }
        const std::string url = (tls ? "https://" : "http://") + ip + ":" + port;
        // Port, certificate and socket errors end in the inner catch, errors in reading the
        // settings in the outer one; both go on to the clean-up below.
        try {
            requireTcpPort(port);
            if (tls)
                Initialize(url, certPath, keyPath);
            else
                Initialize(url);
            // Skips the clean-up: the server lives on in server_, and the library stays open,
            // since DBus has no destructor that would close it.
            return true;
        } catch (const std::exception& error) {
            std::cerr << "Tavrin: listener open failed: " << error.what() << std::endl;
        }
    } catch (const web::json::json_exception& error) {
        std::cerr << "Tavrin: cannot read settings " << path << ": " << error.what() << std::endl;
    }
    // openServer may have stored a dispatcher and a server before the open threw, so both are
    // dropped here.
    Shutdown();
    if (libraryOpen)
        dbus.CloseDbusService();
    return false;
}

void Configuration::Run()
{
    if (!Open())
        return;
    // Requests are served on the server's own threads; this loop only keeps the caller from
    // returning.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(10));
}
