/*
 * Runs one poll loop over the listener and a fixed set of client slots, handling requests one
 * after another. Each read becomes a Request, which either waits for the throttle of its address
 * or goes through handleCommand to dispatch. A file transfer takes two steps on the same
 * connection: 0001 stages the files and takes the session lock, 0003 applies or drops them. The
 * lock identifies its holder by socket number, so a client must be closed through closeConnection,
 * which also ends its session.
 */
#include "CommandServer.h"

#include "Certificates.h"
#include "DeviceIdentity.h"
#include "Failure.h"
#include "Files.h"
#include "Password.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace agent {

namespace {

// Answers a code that matches nothing, and an operation whose result lies outside 0 to 2.
constexpr const char* kUnknown = "0x00000";

std::string addressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

// One transfer family's prepare step: the reply prefix is the code without
// its last four characters ("0x4", "Hx3").
struct CommandServer::Family {
    const char* prefix;
    // Whether the argument of step 0001 must pass checkPassword.
    bool password;
    // Whether step 0001 is refused with 0011 while a connection holds the lock.
    bool testsLock;
    // Whether a failed stage is followed by cleanUpOperation.
    bool cleanUpOnFailure;
    int kind;
    // Prepares the files; false makes prepare answer 0011 without taking the lock. Only the export
    // entry uses the socket.
    std::function<bool(ProjectTransfer&, int socket)> stage;
};

Request parseRequest(const char* data, size_t size)
{
    // The length is bounded by size because a read that fills the whole buffer has no NUL at its
    // end.
    const std::string text(data, ::strnlen(data, size));
    Request request;
    const size_t first = text.find('$');
    // Without a "$", first is npos and the whole text becomes the code. "0x40001$abc$x" gives the
    // code "0x40001" and the argument "abc"; what follows the second "$" is dropped.
    request.code = text.substr(0, first);
    if (first != std::string::npos) {
        const size_t second = text.find('$', first + 1);
        request.argument = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    return request;
}

// A peer that vanishes silently is noticed after about 30 + 3 * 5 = 45 seconds of idling. The
// socket then reports an error, the loop closes the connection, and a session lock it held becomes
// free again.
int enableKeepAlive(int socket)
{
    struct Step {
        int level, name, value;
        const char* message;
    };
    static const Step steps[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "Set keepalive error: %s.\n"},
        {IPPROTO_TCP, TCP_KEEPIDLE, 30, "Set keepalive idle error: %s.\n"},
        {IPPROTO_TCP, TCP_KEEPINTVL, 5, "Set keepalive intv error: %s.\n"},
        {IPPROTO_TCP, TCP_KEEPCNT, 3, "Set keepalive cnt error: %s.\n"},
    };
    for (const Step& step : steps) {
        if (::setsockopt(socket, step.level, step.name, &step.value, sizeof step.value) != 0) {
            std::printf(step.message, std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

void CommandServer::run()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::fprintf(stderr, "socket failed\n");
        endWithFailure();
    }
    // Connections closed shortly before (by this agent or one stopped with
    // clients connected) must not keep the port from being bound again.
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port_);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "bind failed\n");
        endWithFailure();
    }
    if (::listen(listener, 5) != 0) {
        std::fprintf(stderr, "listen failed\n");
        endWithFailure();
    }
    for (;;) {
        // Must come before the poll set is built: serving a held request can close a client, queue
        // output or end its hold, and each of these changes what is to be watched.
        const int timeout = serveHeldRequests();
        // Entry 0 is the listener, and client i sits at entry i + 1.
        std::array<pollfd, 1 + std::tuple_size<decltype(clients_)>::value> watched{};
        watched[0] = {listener, POLLIN, 0};
        for (size_t i = 0; i < clients_.size(); ++i) {
            const ClientConnection& client = clients_[i];
            // While a request is held, POLLIN is left out, so further bytes stay in the kernel
            // instead of waking the loop again and again.
            const short events = static_cast<short>((client.holdsRequest() ? 0 : POLLIN) |
                (client.hasUnsent() ? POLLOUT : 0));
            // poll ignores a negative descriptor and reports no events for it, which lets free
            // slots keep their position.
            watched[i + 1] = {client.open() ? client.socket() : -1, events, 0};
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            if (errno != EINTR)
                std::fprintf(stderr, "poll error: %s\n", std::strerror(errno));
            continue;
        }
        if (watched[0].revents & POLLIN)
            accept(listener);
        for (size_t i = 0; i < clients_.size(); ++i) {
            ClientConnection& client = clients_[i];
            const short ready = watched[i + 1].revents;
            // The slots may have changed since poll returned: accept can have filled one that was
            // free, and its entry still says -1. Events are used only if the slot still has the
            // socket that was polled.
            if (watched[i + 1].fd < 0 || ready == 0 || client.socket() != watched[i + 1].fd)
                continue;
            // A successful flush falls through to the read. POLLIN is tested before the hang-up
            // flags so that a request sent just before the peer closed is still read; the
            // following recv then finds the end.
            if ((ready & POLLOUT) && !client.flush())
                closeConnection(client);
            else if (ready & POLLIN)
                receive(client);
            else if (ready & (POLLERR | POLLHUP | POLLNVAL))
                closeConnection(client);
        }
    }
}

void CommandServer::accept(int listener)
{
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    const int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
    if (socket < 0) {
        std::fprintf(stderr, "accept error\n");
        return;
    }
    if (enableKeepAlive(socket) != 0) {
        std::fprintf(stderr, "enable_keepalive error\n");
        ::close(socket);
        return;
    }
    ClientConnection* slot =
        std::find_if(clients_.begin(), clients_.end(), [](const ClientConnection& c) { return !c.open(); });
    // With all slots taken, the new connection is closed at once without a reply.
    if (slot == clients_.end())
        ::close(socket);
    else
        slot->attach(socket, addressText(peer.sin_addr));
}

void CommandServer::receive(ClientConnection& client)
{
    char buffer[1024] = {};
    const ssize_t received = ::recv(client.socket(), buffer, sizeof buffer, 0);
    // Zero is an orderly close by the peer and a negative value an error; both end the session of
    // this connection.
    if (received <= 0) {
        closeConnection(client);
        return;
    }
    Request request = parseRequest(buffer, static_cast<size_t>(received));
    // Any request waits here, not just one with a password, because the code is not looked at
    // before dispatch.
    if (PasswordThrottle::Clock::now() < throttles_.nextCheck(client.address()))
        client.hold(std::move(request));
    else
        handleCommand(client, request);
}

int CommandServer::serveHeldRequests()
{
    const PasswordThrottle::Clock::time_point now = PasswordThrottle::Clock::now();
    std::optional<PasswordThrottle::Clock::time_point> next;
    for (ClientConnection& client : clients_) {
        if (!client.open() || !client.holdsRequest())
            continue;
        // Asked afresh for each client, since a wrong password handled earlier in this pass can
        // move the due time of other clients at the same address.
        const PasswordThrottle::Clock::time_point due = throttles_.nextCheck(client.address());
        if (due <= now)
            handleCommand(client, client.takeHeld());
        else if (!next || due < *next)
            next = due;
    }
    if (!next)
        return -1;
    // Rounded up: a wait of 0.4 ms becomes 1. Rounding down would give a timeout of 0 and make the
    // loop spin until the request is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(wait.count());
}

void CommandServer::closeConnection(ClientConnection& client)
{
    // Read before the close, which resets the slot's socket to 0. The lock has to be released
    // right away, because the system may give the same number to the next connection.
    const int ended = client.socket();
    client.close();
    releaseSession(ended);
}

void CommandServer::handleCommand(ClientConnection& client, const Request& request)
{
    // Cleared so that a request without a password check leaves the throttle alone: an empty
    // optional equals neither true nor false below.
    passwordOutcome_.reset();
    const std::optional<std::string> reply = dispatch(client.socket(), request.code, request.argument);
    if (passwordOutcome_ == true)
        throttles_.recordRight(client.address());
    else if (passwordOutcome_ == false)
        throttles_.recordWrong(client.address(), PasswordThrottle::Clock::now());
    if (reply && !client.queueReply(*reply))
        closeConnection(client);
}

bool CommandServer::checkPassword(const std::string& argument)
{
    passwordOutcome_ = passwordMatches(argument);
    return *passwordOutcome_;
}

std::optional<std::string> CommandServer::dispatch(int socket, const std::string& code, const std::string& argument)
{
    static const Family families[] = {
        {"0x1", true, true, true, kFirmwareUpdate, [](ProjectTransfer& t, int) { return t.prepareUpdateDirectory(); }},
        {"0x2", true, true, true, kProjectExport, [](ProjectTransfer& t, int s) { return t.exportProject(s); }},
        {"0x3", false, true, true, kDataLog, [](ProjectTransfer& t, int) { return t.stageDataLog(); }},
        {"0x4", true, true, true, kProjectImport, [](ProjectTransfer& t, int) { return t.stageImport(); }},
        {"0x8", false, true, true, kWebFiles, [](ProjectTransfer& t, int) { return t.stageWebFiles(); }},
        {"0x9", true, true, true, kMerge, [](ProjectTransfer& t, int) { return t.stageMerge(); }},
        {"Hx3", true, false, true, kHttpsCertificate, [](ProjectTransfer& t, int) { return t.stageCertificates(); }},
        {"Ux3", true, false, false, kOpcUaCertificate, [](ProjectTransfer& t, int) { return t.stageCertificates(); }},
        {"Mx3", true, false, false, kBrokerCertificate, [](ProjectTransfer& t, int) { return t.stageCertificates(); }},
        {"Mx4", true, false, false, kClientCertificate, [](ProjectTransfer& t, int) { return t.stageCertificates(); }},
    };
    // A code is a prefix of three characters and a step of four: "0x40003" splits into "0x4" and
    // "0003".
    if (code.size() != 7)
        return kUnknown;
    const std::string prefix = code.substr(0, 3);
    const std::string step = code.substr(3);
    for (const Family& family : families) {
        if (prefix != family.prefix)
            continue;
        if (step == "0001")
            return prepare(socket, family, argument);
        // This step gets no reply and changes nothing.
        if (step == "0002")
            return std::nullopt;
        if (step == "0003")
            return finish(socket, code);
        return kUnknown;
    }

    // Prefixes outside the table end up here and are compared as whole codes; they neither test
    // nor take the session lock.
    if (code == "0x60001") {
        // The MAC address is that of the interface this client reached, not of a fixed one.
        return "0x60010##" + readModelName() + "$" + readHostName() + "$" + readMacAddress(interfaceOfSocket(socket)) +
            "$" + readVersions() + "$" + "80";
    }
    if (code == "0xA0001")
        return checkPassword(argument) ? "0xA0010##" + buildCertificateConfigStatus() : "0xA0012";
    if (code == "0xB0001") {
        if (!checkPassword(argument))
            return std::string("0xB0012");
        transfer_.stopServices();
        return std::string("0xB0010");
    }
    if (code == "0xC0001" || code == "0xC0101")
        return "0xC0010##" + buildServiceList();
    if (code == "ExHUM01")
        return "ExHUM10##" + buildCertificateExpiryStatus();
    if (code == "0x60002")
        return std::string("0x60020");
    if (code == "0xA0002")
        return std::string("0xA0020");
    if (code == "0xC0002")
        return std::string("0xC0020");
    if (code == "0xC0102")
        return std::string("0xC0120");
    if (code == "ExHUM02")
        return std::string("ExHUM20");
    return kUnknown;
}

std::optional<std::string> CommandServer::prepare(int socket, const Family& family, const std::string& argument)
{
    const std::string prefix = family.prefix;
    // Tested before the password, so a refusal for a busy lock records no outcome in the throttle.
    if (family.testsLock && lock_.holder != 0)
        return prefix + "0011";
    if (family.password && !checkPassword(argument))
        return prefix + "0012";
    if (!family.stage(transfer_, socket)) {
        if (family.cleanUpOnFailure)
            cleanUpOperation();
        return prefix + "0011";
    }
    // The lock is taken only once staging has succeeded, so the failure paths above leave its
    // holder untouched.
    lock_.holder = socket;
    lock_.kind = family.kind;
    if (family.kind == kOpcUaCertificate)
        return prefix + "0010##" + readOpcUaNodeName();
    return prefix + "0010";
}

std::optional<std::string> CommandServer::finish(int socket, const std::string& code)
{
    // Only the connection that prepared the transfer may finish it. Others get no reply, except
    // for 0x10003, which is answered as unknown.
    if (socket != lock_.holder)
        return code == "0x10003" ? std::optional<std::string>(kUnknown) : std::nullopt;
    const std::string prefix = code.substr(0, 3);
    // These families have nothing to apply at this step: finishing just frees the lock and removes
    // the staged files.
    if (prefix == "0x2" || prefix == "0x3" || prefix == "0x8") {
        lock_.holder = 0;
        cleanUpOperation();
        return prefix + "0020";
    }
    int result = -1;
    if (prefix == "0x1")
        result = transfer_.runFirmwareUpdate();
    else if (prefix == "0x4")
        result = transfer_.applyProjectImport();
    else if (prefix == "0x9")
        result = transfer_.applyMerge();
    else if (prefix == "Hx3")
        result = installHttpsCertificate();
    else if (prefix == "Ux3")
        result = installOpcUaCertificate();
    else if (prefix == "Mx3")
        result = installMqttBrokerCertificate();
    else if (prefix == "Mx4")
        result = installMqttClientCertificate();
    // The result becomes the last digit: 1 for prefix "0x4" gives "0x40021". The initial -1 yields
    // the unknown reply.
    const std::string reply = result >= 0 && result <= 2 ? prefix + "002" + std::to_string(result) : kUnknown;
    cleanUpOperation();
    // Detached so that this call can return: the reply is queued by handleCommand only afterwards,
    // while rebootLater runs on its own.
    if (prefix == "0x1")
        std::thread(rebootLater).detach();
    return reply;
}

void CommandServer::cleanUpOperation()
{
    switch (lock_.kind) {
    case kFirmwareUpdate:
        removeTree(devicePath(transfer_.updateFolder()));
        break;
    case kProjectExport:
        removeTree(devicePath("/dev/shm/project"));
        break;
    case kProjectImport:
        removeTree(devicePath("/dev/shm/proj_tmp"));
        break;
    case kMerge:
        removeTree(devicePath("/dev/shm/merge"));
        break;
    case kWebFiles:
        removeTree(devicePath("/dev/shm/temp"));
        removeTree(devicePath("/dev/shm/merge"));
        break;
    case kHttpsCertificate:
    case kOpcUaCertificate:
    case kBrokerCertificate:
    case kClientCertificate:
        removeTree(devicePath("/dev/shm/cert_tmp"));
        break;
    // kDataLog and kNone have no folder to remove here; only the link below goes.
    default:
        break;
    }
    removeLink(devicePath("/mnt/sftp"));
    // Marks the clean-up as done, so that releaseSession does not repeat it when the connection
    // closes.
    lock_.kind = kNone;
}

void CommandServer::releaseSession(int socket)
{
    if (socket != lock_.holder)
        return;
    lock_.holder = 0;
    // After a finished installation the kind is already kNone and only the holder was left to
    // free.
    if (lock_.kind != kNone)
        cleanUpOperation();
}

}  // namespace agent
