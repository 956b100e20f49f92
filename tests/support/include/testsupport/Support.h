// Shared test support: temporary folders, free loopback ports, child
// processes killed by their own process group, and the real peers the tests
// talk to. Each peer runs in its own temp folder and is stopped when its
// object goes out of scope.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes `content` to path()/name, creating parent folders.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// A port on 127.0.0.1, free for TCP and UDP when asked, from below the
// range the kernel gives client connections.
int freeLoopbackPort();

// A TCP socket (close-on-exec) listening on 127.0.0.1:`port`, or on a port
// the kernel picks when `port` is 0; the port it got in `bound`. Throws
// when it cannot listen.
int listenOnLoopback(int port, int& bound);

// Processor time (user and system) the process `pid` used so far.
std::chrono::milliseconds processorTime(pid_t pid);

// Polls `done` every 20 ms until it returns true or `timeout` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct ProcessOptions {
    std::string workingDirectory;           // empty: the test's own
    std::map<std::string, std::string> env;  // added to / overriding the test's environment
    std::string stdoutFile;                  // empty: inherit
    std::string stderrFile;                  // empty: inherit
};

// Throws, naming the Debian package to install, when `program` (a path, or
// a name looked up on PATH) cannot be executed: a peer that is not
// installed is reported as such instead of as a peer that failed to start.
void requireProgram(const std::string& program);

// A child process in its own process group. The destructor sends SIGKILL
// to the group (unless it already ended) and reaps it.
class Process {
public:
    Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // SIGSTOP, returning once every thread of the process is stopped, so
    // nothing it does after the call is seen; thaw() sends SIGCONT.
    void freeze();
    void thaw();
    // Waits for the end; returns the exit status, or 128 + signal number,
    // or -1 when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A private D-Bus session bus (dbus-daemon) in a temp folder. While it
// lives, DBUS_SESSION_BUS_ADDRESS of this process points at it.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();

    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::string address_;
    std::string previous_;
    bool hadPrevious_ = false;
    std::unique_ptr<Process> daemon_;
};

}  // namespace testsupport
