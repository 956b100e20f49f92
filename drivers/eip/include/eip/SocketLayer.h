// Network endpoints of the EtherNet/IP driver: a TCP client for the
// encapsulation session whose every wait has a deadline and can be cut
// short by another thread, a UDP client with its own event loop for the
// cyclic class-1 data, and a text splitter. Failures of the TCP client are
// reported as one line on standard output and reach the caller only as
// nothing sent or nothing received.
#pragma once

// A standard header comes first: asio picks its handler allocator from the
// library's configuration macros, and every file must see the same choice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "platform/Interruption.h"

class TcpClient {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // How long the connect waits for the target before it reports its
    // failure (sends and reads wait until the deadline their caller
    // gives): a module that is off the network or never answers must not
    // hold the driver task for long.
    static constexpr std::chrono::milliseconds kWaitLimit{5000};

    // Connects, waiting up to kWaitLimit; a failed connect is reported and
    // leaves the client closed. While `interruption` is set, every wait of
    // the client ends at once, unreported, as a failure. An address text
    // that is not IPv4 or IPv6 throws asio::system_error.
    TcpClient(std::string ip, unsigned int port, const Interruption& interruption);

    // All `length` bytes, by `deadline`; the count that went out,
    // reported when short of `length`.
    std::size_t do_write(const unsigned char* data, std::size_t length, Deadline deadline);
    // Exactly `length` bytes, from as many receives as they take, by
    // `deadline`; the count that arrived, reported when short of `length`.
    std::size_t read_exact(unsigned char* data, std::size_t length, Deadline deadline);
    // Stops the loop and closes the socket; later reads and writes fail.
    void close();

    asio::io_context io_service;
    asio::ip::tcp::socket socket;
    asio::ip::tcp::endpoint endpoint;

private:
    std::error_code connectWithinLimit();
    // Waits until the socket has one of the poll `events`, or sets `error`
    // (timed out, interrupted or failed); whether it has.
    bool await(short events, Deadline deadline, std::error_code& error);
    // One send or one receive of at most `length` bytes, waiting until
    // `deadline`; the count, or 0 with `error` set.
    std::size_t sendOnce(const unsigned char* data, std::size_t length, Deadline deadline, std::error_code& error);
    std::size_t receiveOnce(unsigned char* data, std::size_t length, Deadline deadline, std::error_code& error);
    // Reports `error` as `failure`, unless there is none or the wait was
    // cut short on purpose.
    void report(const std::error_code& error, const char* failure) const;

    const Interruption& interruption_;
};

class UdpClient {
public:
    // A socket for sending only: not bound, its loop never runs.
    UdpClient();
    // A receiving socket: address reuse on, bound to every local IPv4
    // address at `port` (a failed bind is not reported).
    explicit UdpClient(int port);

    // Starts one asynchronous receive and, with a timeout, places the
    // deadline.
    void Receive();
    // Hands a datagram to receive_callback and starts the next receive; the
    // deadline moves only when the callback takes the datagram as data of
    // its connection.
    void handle_receive_from(const std::error_code& error, unsigned long bytes);
    void check_timeout();
    // Runs the loop until it is stopped. An exception out of a callback is
    // printed and the loop goes on.
    void run();

    asio::io_context io_service;
    asio::ip::udp::socket socket;
    asio::steady_timer timer;
    int64_t timeout = 0;  // ms; 0 = no deadline
    std::vector<unsigned char> recv_buffer = std::vector<unsigned char>(1024, 0);
    // Whether the datagram belongs to the connection (only then does it count as life).
    std::function<bool(std::vector<unsigned char>)> receive_callback;
    std::function<void()> timeout_callback;

private:
    void startReceive();
    void moveDeadline();
};

class StringHelper {
public:
    static std::vector<std::string> split(const std::string& text, char separator);
};
