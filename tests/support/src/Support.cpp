/*
 * Shared groundwork for tests that work with real programs: scratch directories, loopback ports,
 * waiting with a deadline, child processes and a private D-Bus session bus. Process puts each
 * child in a process group of its own and remembers when it has been reaped; wait() polls
 * running() through waitFor until that happens. SessionBus builds on the rest: it starts a daemon
 * from a configuration in a temporary directory, waits for it to take a connection, and points
 * this process's environment at it until destruction.
 */
#include "testsupport/Support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // An empty TMPDIR counts as unset.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/gwtest-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error code, a removal that fails is ignored instead of thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const
{
    return path_ + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    std::string p = file(name);
    // The name may contain directories: "a/b.conf" creates "a" first.
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p);
    return p;
}

// A file that cannot be opened gives an empty string, not an exception; processorTime and freeze
// rely on this when a process or thread has just gone.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// The first port of the range the kernel hands out for outgoing
// connections and bind(0); ports below it are never taken by a connection.
int ephemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays in force when the file cannot be opened, because the failed stream leaves the variable
    // untouched.
    int low = 32768;
    range >> low;
    return low;
}

// The probe socket is closed again at once, so a true result describes this moment and reserves
// nothing.
bool bindable(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int freeLoopbackPort()
{
    // A port from below the kernel's own range: between this call and the
    // peer's bind, any client connection anywhere on the machine could take
    // a port the kernel handed out, but never one of these. Drawn at random
    // so tests running side by side rarely meet.
    static std::mutex mutex;
    // One generator serves all calls, hence the mutex. Its seed mixes process id and clock, so
    // test processes started together draw different sequences.
    static std::minstd_rand draw(static_cast<unsigned>(::getpid()) ^
                                 static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const int low = 10000;
    // With the usual 32768 the draw covers 10000 to 32767. If the kernel's range starts lower, say
    // at 1024, the maximum keeps a span of 10000 to 10999.
    const int high = std::max(low + 1000, ephemeralLow()) - 1;
    std::lock_guard<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = std::uniform_int_distribution<int>(low, high)(draw);
        // The caller does not say which protocol it needs, so the port must be free for both TCP
        // and UDP.
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port))
            return port;
    }
    throw std::runtime_error("no free loopback port");
}

// Port 0 lets the kernel choose; getsockname then replaces the requested address with the real
// one, from which bound is set. The caller owns the returned descriptor.
int listenOnLoopback(int port, int& bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    bound = ntohs(a.sin_port);
    return fd;
}

// User and system time together, converted from clock ticks: 7 + 3 ticks at 100 per second give
// 100 ms. For a process that no longer exists the text is empty, npos + 1 wraps to 0, nothing is
// parsed and the result is zero.
std::chrono::milliseconds processorTime(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the program's name (which may hold blanks), from the
    // third on: state, ppid, …, then utime (14th) and stime (15th).
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field)
        fields >> skipped;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The condition is tested before the clock, so it is tried at least once even with a zero timeout,
// and once more after the last sleep. A 50 ms timeout checks at about 0, 20, 40 and 60 ms.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// Runs in the child between fork and exec, so it sticks to plain system calls. If the file cannot
// be opened, the child keeps the inherited stream.
void redirect(const std::string& file, int fd)
{
    if (file.empty())
        return;
    int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f >= 0) {
        ::dup2(f, fd);
        ::close(f);
    }
}

// The Debian package that brings each program the tests start.
const std::pair<const char*, const char*> kProgramPackages[] = {
    {"mosquitto", "mosquitto"},       {"socat", "socat"},
    {"openssl", "openssl"},           {"mariadbd", "mariadb-server"},
    {"mariadb-install-db", "mariadb-server"}, {"initdb", "postgresql"},
    {"postgres", "postgresql"},       {"dbus-daemon", "dbus-daemon"},
    {"gdbus", "libglib2.0-bin"},      {"python3", "python3"},
    {"tar", "tar"},                   {"zip", "zip"},
    {"unzip", "unzip"},               {"curl", "curl"},
    {"tshark", "tshark"},             {"setpriv", "util-linux"},
};

bool executable(const std::string& path)
{
    // Directories usually carry the execute bit too, so access alone would accept them.
    return ::access(path.c_str(), X_OK) == 0 && !fs::is_directory(path);
}

// As with execvp, a name containing a slash is taken as a path and PATH is not searched.
bool onPath(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return executable(program);
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && executable(dir + "/" + program))
            return true;
    return false;
}

// Compares only the last path component, so "/nonexistent/socat" still finds "socat". Null means
// the program is not in the table.
const char* packageOf(const std::string& program)
{
    const std::string name = fs::path(program).filename().string();
    for (const auto& [p, pkg] : kProgramPackages)
        if (name == p)
            return pkg;
    return nullptr;
}

}  // namespace

void requireProgram(const std::string& program)
{
    if (onPath(program))
        return;
    const char* package = packageOf(program);
    throw std::runtime_error("'" + program + "' is not installed: install " +
                             (package ? std::string("Debian package ") + package : "the package that provides it") +
                             " (scripts/install-deps.sh installs it)");
}

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    if (argv.empty())
        throw std::invalid_argument("empty argv");
    // Checked before the fork, because a failed exec in the child would show up only as exit code
    // 127.
    if (packageOf(argv[0]))  // a peer program, not one of the test's own
        requireProgram(argv[0]);
    // Build everything the child needs before fork: only async-signal-safe
    // calls are allowed after it.
    std::vector<std::string> envStore;
    // An inherited variable that the options also set is dropped here, so each such name reaches
    // the child once, with the options' value.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        std::string key = kv.substr(0, kv.find('='));
        if (options.env.count(key) == 0)
            envStore.push_back(kv);
    }
    for (const auto& [k, v] : options.env)
        envStore.push_back(k + "=" + v);
    // These pointers lead into the strings of envStore, so they are collected only after its last
    // push_back; growing it later could move them.
    std::vector<char*> envp;
    for (auto& s : envStore)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    // Parent and child both call setpgid, so the group exists whichever of them runs first. The
    // destructor depends on it to kill the whole group.
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // A blocked signal mask survives exec; clearing it lets the program receive signals that
        // the calling thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exit code 126 marks a failed chdir and 127 a failed exec. _exit leaves the parent's
        // copied stdio buffers and exit handlers alone.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
            ::_exit(126);
        redirect(options.stdoutFile, STDOUT_FILENO);
        redirect(options.stderrFile, STDERR_FILENO);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

Process::~Process()
{
    // The negative id kills the group, including what the child started itself. A reaped child is
    // left out, since its process id may already belong to another process.
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

// Also reaps the child: the first call after its end stores the status and sets reaped_, and later
// calls answer from that flag without asking the kernel.
bool Process::running()
{
    if (reaped_)
        return false;
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Reaches the child itself, not its group, unlike the kill in the destructor.
void Process::signal(int sig)
{
    if (!reaped_)
        ::kill(pid_, sig);
}

// A stop signal takes effect a little later than it is sent, so this returns once each thread
// shows as stopped, or after five seconds without reporting the difference.
void Process::freeze()
{
    signal(SIGSTOP);
    // A thread's state follows the last ')' of its stat line (the command
    // name may hold any character).
    auto allStopped = [this] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
            const std::string stat = readFile(task.path().string() + "/stat");
            // In "42 (my prog) S 1" the state letter stands two places after the bracket; T is
            // stopped, t is stopped by a tracer. A thread that ended meanwhile gives empty text
            // and is passed over.
            const size_t end = stat.rfind(')');
            if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'T' && stat[end + 2] != 't')
                return false;
        }
        return true;
    };
    waitFor(allStopped, std::chrono::seconds(5));
}

void Process::thaw()
{
    signal(SIGCONT);
}

// A normal exit gives its own code and a signal gives 128 plus its number, so SIGKILL is 137. A
// timeout gives -1 and leaves the child running, so wait() can be called again.
int Process::wait(std::chrono::milliseconds timeout)
{
    if (!waitFor([this] { return !running(); }, timeout))
        return -1;
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return -1;
}

namespace {

bool acceptsConnections(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one exactly as long as the field is refused
    // too.
    if (socketPath.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// The environment is changed last, after the daemon has answered. If startup throws, the variable
// is still as before and the members already built clean up, which kills the daemon.
SessionBus::SessionBus()
{
    std::string socket = dir_.file("bus");
    std::string config = dir_.write("session.conf",
                                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig>\n"
                                    "  <type>session</type>\n"
                                    "  <listen>unix:path=" + socket + "</listen>\n"
                                    "  <auth>EXTERNAL</auth>\n"
                                    "  <policy context=\"default\">\n"
                                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                    "    <allow eavesdrop=\"true\"/>\n"
                                    "    <allow own=\"*\"/>\n"
                                    "  </policy>\n"
                                    "</busconfig>\n");
    ProcessOptions o;
    o.stderrFile = dir_.file("dbus-daemon.log");
    // Not the test's own stdout: a daemon left behind by a crashed test
    // would otherwise keep ctest waiting on the output pipe.
    o.stdoutFile = dir_.file("dbus-daemon.out");
    // Without forking, the daemon stays the direct child that Process can signal and reap.
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}, o);
    // The socket file appears when it is bound, a moment before the daemon
    // listens: wait until a connection is taken.
    if (!waitFor([&] { return acceptsConnections(socket); }))
        throw std::runtime_error("dbus-daemon did not start: " + readFile(dir_.file("dbus-daemon.log")));
    address_ = "unix:path=" + socket;
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadPrevious_ = true;
        previous_ = old;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// The flag separates a variable that was unset from one that was empty. This body runs before the
// members are destroyed, so the address is withdrawn while the daemon still lives.
SessionBus::~SessionBus()
{
    if (hadPrevious_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace testsupport
