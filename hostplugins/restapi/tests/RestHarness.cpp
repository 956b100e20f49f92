/*
 * Gives the tests several ways to talk to the server and the surroundings it runs in. Requests go
 * through an HTTP client library, through the curl program, or as raw bytes over plain TCP or TLS
 * when the exact reply matters. An installation root supplies the settings folder, web files and
 * certificates, and has to exist before a server or host process that reads them is started. The
 * host process runs the plug-in in a separate program, with its output kept in files under that
 * root.
 */
#include "RestHarness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cpprest/http_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace resttest {

Reply request(const std::string& base, const std::string& method, const std::string& target,
              const std::string& body)
{
    web::http::client::http_client_config config;
    // The certificates made by makeCertificate are self-signed, so validation would refuse them.
    config.set_validate_certificates(false);
    config.set_timeout(std::chrono::seconds(60));
    web::http::client::http_client client(base, config);
    web::http::http_request message(method);
    message.set_request_uri(target);
    if (!body.empty())
        message.set_body(body, "application/json");
    // get() blocks until the reply is there. A failed connection or a timeout throws, while an
    // HTTP error status comes back as an ordinary reply.
    web::http::http_response response = client.request(message).get();
    // Passing true reads the body as text whatever its content type; otherwise a type that is not
    // textual would throw.
    return {response.status_code(), response.extract_string(true).get(), response.headers().content_type()};
}

// A failed send gives an empty string, but a refused connection throws from the constructor.
std::string rawExchange(int port, const std::string& text)
{
    RawConnection connection(port);
    return connection.send(text) ? connection.receive() : std::string();
}

// Unlike rawExchange, a failed connection gives an empty string here, as does a failed handshake.
std::string tlsExchange(int port, const std::string& text)
{
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    boost::system::error_code error;
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
    if (error)
        return {};
    const timeval limit{30, 0};
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    stream.handshake(asio::ssl::stream_base::client, error);
    if (error)
        return {};
    asio::write(stream, asio::buffer(text), error);
    std::string received;
    char buffer[4096];
    // A failed write skips the loop. Otherwise it reads until an error, and the server closing the
    // connection counts as one; what arrived before it is kept.
    while (!error)
        received.append(buffer, stream.read_some(asio::buffer(buffer), error));
    return received;
}

RawConnection::RawConnection(int port, int receiveBuffer) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
{
    // Has to come before connect, because the window scaling that depends on the buffer size is
    // settled in the TCP handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

RawConnection::~RawConnection()
{
    ::close(fd_);
}

bool RawConnection::send(const std::string& text)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send counts as failure.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Collects until the peer closes or stays silent for the timeout. The limit applies to each recv,
// so a reply that keeps trickling in can take longer in total.
std::string RawConnection::receive(std::chrono::milliseconds timeout)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // 1500 ms becomes 1 second and 500000 microseconds; the microsecond part has to stay below a
    // million.
    timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, static_cast<size_t>(n));
    // EAGAIN or EWOULDBLOCK only means that the timeout ran out with the connection still open, so
    // the flag stays as it was.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        peerClosed_ = true;
    return received;
}

// Binds and listens without ever accepting, so the port stays taken for as long as the object
// lives.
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

// The variable belongs to the whole process and the destructor removes it, so two roots must not
// overlap in time.
InstallationRoot::InstallationRoot()
{
    ::setenv("GATEWAY_ROOT", dir_.path().c_str(), 1);
    // An empty file makes the folder exist before any web file is written.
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
    // The result is ignored, so removing a file that does not exist does nothing.
    std::remove(dir_.file("app/Web/public/File/" + name).c_str());
}

void InstallationRoot::makeCertificate(const std::string& certPath, const std::string& keyPath) const
{
    // Creates both parent folders.
    dir_.write(certPath, "");
    dir_.write(keyPath, "");
    testsupport::ProcessOptions options;
    // Both streams share one log, so the exception text includes what openssl wrote to stderr.
    options.stdoutFile = options.stderrFile = dir_.file("openssl.log");
    testsupport::Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                  "-subj", "/CN=127.0.0.1", "-keyout", dir_.file(keyPath), "-out",
                                  dir_.file(certPath)},
                                 options);
    if (openssl.wait(std::chrono::seconds(60)) != 0)
        throw std::runtime_error("openssl failed: " + testsupport::readFile(options.stdoutFile));
}

Reply curl(const std::vector<std::string>& arguments)
{
    const testsupport::TempDir dir;
    // The body goes to a file and only the status code to stdout, so neither has to be parsed out
    // of the other.
    std::vector<std::string> argv = {"curl", "-s", "-k", "--max-time", "120", "-o", dir.file("body"),
                                     "-w", "%{http_code}"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testsupport::ProcessOptions options;
    options.stdoutFile = dir.file("status");
    testsupport::Process process(argv, options);
    // Longer than curl's own limit of 120 seconds, so curl gives up first and still writes its
    // status.
    process.wait(std::chrono::seconds(150));
    Reply reply;
    // Without a reply curl writes 000, which becomes status 0.
    reply.status = std::atoi(testsupport::readFile(dir.file("status")).c_str());
    reply.body = testsupport::readFile(dir.file("body"));
    return reply;
}

HostProcess::HostProcess(const InstallationRoot& root, const std::string& hostProgram, const std::string& plugin,
                         const std::map<std::string, std::string>& env, int maxDescriptors)
    : outFile_(root.dir().file("host.out")), errFile_(root.dir().file("host.err"))
{
    testsupport::ProcessOptions options;
    options.env = env;
    options.stdoutFile = outFile_;
    options.stderrFile = errFile_;
    std::vector<std::string> argv{hostProgram, plugin};
    // prlimit sets the limit and then replaces itself with the host program, so the process id
    // stays that of the host for signals and CPU time.
    if (maxDescriptors > 0)
        argv.insert(argv.begin(), {"prlimit", "--nofile=" + std::to_string(maxDescriptors)});
    process_ = std::make_unique<testsupport::Process>(argv, options);
}

std::chrono::milliseconds HostProcess::cpuTime() const
{
    // Fields 14 and 15 of /proc/<pid>/stat, after the parenthesised name.
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid()) + "/stat");
    // The name may itself contain spaces or parentheses, so the search is for the last one; two
    // characters further starts field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Skips the 11 fields from 3 to 13, leaving the stream at field 14.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    long user = 0, system = 0;
    fields >> user >> system;
    // Both values are in clock ticks: at 100 ticks a second, 25 ticks are 250 ms.
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

bool HostProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
{
    return testsupport::waitFor(
        [&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; }, timeout);
}

// SIGTERM lets the host shut down by itself, and a clean end returns 0.
int HostProcess::stop()
{
    process_->signal(SIGTERM);
    return process_->wait(std::chrono::seconds(60));
}

}  // namespace resttest
