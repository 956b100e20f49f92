// The TCP management server: at most five connections, one request per
// read ("code" or "code$argument"), one command at a time, and the session
// lock that lets one file-transfer operation run at a time. Replies never
// block the server (see ClientConnection), and a wrong password makes only
// the connections from its own address wait before their next request is
// served, new ones included.
#pragma once

#include "ClientConnection.h"
#include "Password.h"
#include "ProjectTransfer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace agent {

// The pending operation of the session lock; its staging folder is removed
// by the clean-up.
enum OperationKind : int {
    kNone = 0,
    kFirmwareUpdate = 1,
    kProjectExport = 2,
    kDataLog = 3,
    kProjectImport = 4,
    kMerge = 5,
    kWebFiles = 6,
    kHttpsCertificate = 7,
    kOpcUaCertificate = 8,
    kBrokerCertificate = 9,
    kClientCertificate = 10,
};

struct SessionLock {
    int holder = 0;  // socket of the holding connection; 0: free
    int kind = kNone;
};

// Splits the bytes of one read: text up to the first NUL, parts at "$".
Request parseRequest(const char* data, size_t size);

class CommandServer {
public:
    explicit CommandServer(uint16_t port) : port_(port) {}

    // Serves for ever; a set-up failure ends the process with status 1.
    [[noreturn]] void run();

    // Runs one request, notes a password check in the throttle of the connection's address
    // and queues the reply, if it has one; closes a connection that cannot
    // take it.
    void handleCommand(ClientConnection& client, const Request& request);
    // The reply of one request (no reply: empty optional).
    std::optional<std::string> dispatch(int socket, const std::string& code, const std::string& argument);

    void cleanUpOperation();
    void releaseSession(int socket);

private:
    struct Family;
    std::optional<std::string> prepare(int socket, const Family& family, const std::string& argument);
    std::optional<std::string> finish(int socket, const std::string& code);
    // passwordMatches, remembering the outcome for the address's throttle.
    bool checkPassword(const std::string& argument);

    void accept(int listener);
    void receive(ClientConnection& client);
    void closeConnection(ClientConnection& client);
    // Serves held requests whose wait is over; returns the poll timeout in
    // milliseconds until the next one (-1: none waits).
    int serveHeldRequests();

    uint16_t port_;
    SessionLock lock_;
    std::array<ClientConnection, 5> clients_{};
    PasswordThrottles throttles_;
    std::optional<bool> passwordOutcome_;  // of the request being handled
    ProjectTransfer transfer_;
};

int enableKeepAlive(int socket);

}  // namespace agent
