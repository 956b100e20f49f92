/*
 * Keeps reply bytes in order across partial sends: queueReply tries the socket only when nothing
 * older is waiting, and flush later drains the kept tail from its front. Closing and attaching
 * share one reset, so a reused slot starts without the bytes or the held request of its former
 * peer.
 */
#include "ClientConnection.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace agent {

void ClientConnection::attach(int socket, std::string address)
{
    socket_ = socket;
    address_ = std::move(address);
    unsent_.clear();
    held_.reset();
}

void ClientConnection::close()
{
    if (socket_ > 0)
        ::close(socket_);
    attach(0, {});
}

long ClientConnection::sendNow(const char* data, size_t size)
{
    for (;;) {
        const ssize_t sent = ::send(socket_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<long>(sent);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool ClientConnection::queueReply(const std::string& reply)
{
    size_t taken = 0;
    if (unsent_.empty()) {
        const long sent = sendNow(reply.data(), reply.size());
        if (sent < 0)
            return false;
        taken = static_cast<size_t>(sent);
    }
    // Counts only what would have to be kept: with 60000 bytes waiting, a reply of 6000 makes
    // 66000, above 65536, and is refused whole.
    if (unsent_.size() + reply.size() - taken > kMaxUnsent)
        return false;
    unsent_.append(reply, taken, std::string::npos);
    return true;
}

bool ClientConnection::flush()
{
    const long sent = sendNow(unsent_.data(), unsent_.size());
    if (sent < 0)
        return false;
    unsent_.erase(0, static_cast<size_t>(sent));
    return true;
}

Request ClientConnection::takeHeld()
{
    // The caller must have seen holdsRequest() return true, because the optional is dereferenced
    // unchecked.
    Request request = std::move(*held_);
    held_.reset();
    return request;
}

}  // namespace agent
