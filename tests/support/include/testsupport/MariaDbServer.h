// A real MariaDB server for tests. mariadb-install-db creates a fresh data
// folder in a temp folder; mariadbd then listens on a free loopback port and
// on a socket in that folder. At start-up it creates the test account (all
// privileges on every database, reachable over TCP from any host) so tests
// connect over TCP with a user name and password like a device would.
#pragma once

#include <memory>
#include <string>

#include "testsupport/Support.h"

namespace testsupport {

struct MariaDbOptions {
    std::string user = "gateway";
    std::string password = "gateway-pass";
    // The server's default character set (with its default collation);
    // the server's own default when empty.
    std::string characterSet;
};

class MariaDbServer {
public:
    explicit MariaDbServer(const MariaDbOptions& options = {});
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    unsigned port() const { return port_; }
    std::string socket() const { return dir_.file("mysqld.sock"); }
    const std::string& user() const { return options_.user; }
    const std::string& password() const { return options_.password; }

    // Runs SQL as the server's root account (over the socket) with the
    // mariadb command-line client; returns its batch output (rows of
    // tab-separated columns without a header, one line each). Throws
    // std::runtime_error with the client's message when the SQL fails.
    std::string query(const std::string& sql) const;

    // Stops the server (SIGTERM, then waits); start() brings it back on the
    // same port with the same data, e.g. to test reconnection.
    void stop();
    void start();
    bool running() const { return process_ != nullptr; }
    // Stops the server's process (SIGSTOP): its port and connections stay
    // open and nothing answers. thaw() lets it go on; stop() thaws first.
    void freeze();
    void thaw();

    // The server's error log.
    std::string log() const;

private:
    bool answers() const;

    MariaDbOptions options_;
    TempDir dir_;
    unsigned port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
