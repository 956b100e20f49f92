// A real PostgreSQL server for tests: a fresh cluster (initdb) in its own
// temp folder, owned by the `postgres` system user because the server
// refuses to run as root, listening on 127.0.0.1 at a free port and on a
// unix socket inside the folder. TCP logins need the superuser's password
// (scram-sha-256); the unix socket trusts every local user.
#pragma once

#include "testsupport/Support.h"

#include <memory>
#include <string>

namespace testsupport {

class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    std::string user() const { return "postgres"; }
    std::string password() const { return "pg-test-secret"; }
    // Folder of the unix socket (for libpq's host= parameter).
    std::string socketDirectory() const { return dir_.file("socket"); }
    // A libpq connection string for `database` over TCP with the password.
    std::string connectionString(const std::string& database = "postgres") const;

    // Fast shutdown (SIGINT) and wait; start() brings the server back on
    // the same port with the same data, e.g. to test reconnection.
    void stop();
    void start();
    bool running() const { return process_ != nullptr; }
    // Freezes the server and every backend (SIGSTOP to the postmaster and
    // its children, each of which leads a session of its own): connections
    // stay open and nothing answers. thaw() lets them go on.
    void freeze();
    void thaw();

    // The server's own log.
    std::string log() const;

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
