// One connection of the command server: its socket and peer address, the
// reply bytes the peer has not taken yet, and the request that waits out
// the password throttle of its address. Replies are sent without ever blocking, so a peer that does not
// read delays nobody else: its replies wait here up to a bound, after which
// the connection is to be closed.
#pragma once

#include <optional>
#include <string>

namespace agent {

struct Request {
    std::string code;
    std::string argument;
};

class ClientConnection {
public:
    // Most reply bytes kept for a peer that does not read.
    static constexpr size_t kMaxUnsent = 64 * 1024;

    int socket() const { return socket_; }
    bool open() const { return socket_ > 0; }
    // Takes a newly accepted socket from the peer `address` into this free slot.
    void attach(int socket, std::string address);
    // The peer's address as text ("127.0.0.1").
    const std::string& address() const { return address_; }
    // Closes the socket and frees the slot.
    void close();

    // Sends what the socket takes now and keeps the rest. False when the peer
    // has fallen more than kMaxUnsent behind or the socket failed: the
    // connection is to be closed (the reply is dropped).
    bool queueReply(const std::string& reply);
    bool hasUnsent() const { return !unsent_.empty(); }
    // Sends more of the kept bytes once the socket can take them; false on a
    // failed socket.
    bool flush();

    // A request that arrived before the throttle allows the next check; no
    // further request is read while one waits.
    void hold(Request request) { held_ = std::move(request); }
    bool holdsRequest() const { return held_.has_value(); }
    Request takeHeld();

private:
    // Bytes of `data` the socket took now; -1 on a failed socket.
    long sendNow(const char* data, size_t size);

    int socket_ = 0;
    std::string address_;
    std::string unsent_;
    std::optional<Request> held_;
};

}  // namespace agent
