// Lets another thread (the stop of a task) cut short every wait of a
// link's requests: while set, each wait ends at once with ECANCELED.
#pragma once

class Interruption {
public:
    Interruption();
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // From any thread: true cuts short the wait under way and every later
    // one, until called with false.
    void set(bool interrupted);
    // Readable while set, for waits that poll more than one descriptor.
    int descriptor() const { return fd_; }

    // Waits until `fd` has one of the poll `events` (or an error or hang-up,
    // which the next read or write tells) or `timeoutMs` has passed: 1
    // ready, 0 timed out, -1 with errno (ECANCELED while set).
    int waitReady(int fd, short events, int timeoutMs) const;

private:
    int fd_;
};
