/*
 * Creates and runs a private PostgreSQL cluster on a loopback port inside a temporary folder. The
 * programs run as the postgres account, because PostgreSQL refuses to run as root, and so the
 * folder is handed to that account first. The constructor initialises the cluster and calls
 * start(), which waits for the server to report itself ready. The port and data directory stay the
 * same across stop() and start(), while freeze() and thaw() suspend and continue the server's
 * processes in place.
 */
#include "testsupport/PostgresServer.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace testsupport {

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// Runs argv as the postgres user (setpriv execs in place, so signals reach
// the server itself).
std::vector<std::string> asPostgres(std::vector<std::string> argv)
{
    std::vector<std::string> full{"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

void chownTree(const std::string& path, uid_t uid, gid_t gid)
{
    // Changing ownership needs root rights, so the tests must run with them; the first failure
    // ends the walk with an exception.
    if (::chown(path.c_str(), uid, gid) != 0)
        throw std::runtime_error("PostgresServer: chown failed for " + path);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (::lchown(entry.path().c_str(), uid, gid) != 0)
            throw std::runtime_error("PostgresServer: chown failed for " + entry.path().string());
}

}  // namespace

PostgresServer::PostgresServer() : port_(freeLoopbackPort())
{
    requireProgram(kBin + "postgres");
    const passwd* account = ::getpwnam("postgres");
    if (!account)
        throw std::runtime_error("PostgresServer: no postgres user");
    dir_.write("pwfile", password() + "\n");
    std::filesystem::create_directories(socketDirectory());
    // Must follow the creation of the password file and socket folder and precede initdb, which
    // has to read the one and create the data directory as postgres.
    chownTree(dir_.path(), account->pw_uid, account->pw_gid);

    ProcessOptions options;
    options.stdoutFile = dir_.file("initdb.log");
    options.stderrFile = dir_.file("initdb.log");
    // Socket logins need no password, while TCP logins, the kind connectionString() describes,
    // must prove it by SCRAM.
    Process initdb(asPostgres({kBin + "initdb", "-D", dir_.file("data"), "-U", user(), "--pwfile=" + dir_.file("pwfile"),
                               "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--locale=C.UTF-8",
                               "--encoding=UTF8"}),
                   options);
    if (initdb.wait(std::chrono::seconds(120)) != 0)
        throw std::runtime_error("PostgresServer: initdb failed: " + readFile(dir_.file("initdb.log")));
    start();
}

PostgresServer::~PostgresServer()
{
    // Reading logs or signalling may throw, and an exception leaving a destructor would end the
    // whole test program.
    try {
        stop();
    } catch (...) {
    }
}

// The parts are joined without quoting, so the database name must not contain spaces, quotes or
// backslashes.
std::string PostgresServer::connectionString(const std::string& database) const
{
    return "host=" + host() + " port=" + std::to_string(port_) + " user=" + user() + " password=" + password() +
           " dbname=" + database + " connect_timeout=10";
}

void PostgresServer::start()
{
    if (process_)
        return;
    ProcessOptions options;
    options.stdoutFile = dir_.file("server.log");
    options.stderrFile = dir_.file("server.log");
    // fsync=off trades durability across a system crash for speed, which suits data that is thrown
    // away.
    process_ = std::make_unique<Process>(
        asPostgres({kBin + "postgres", "-D", dir_.file("data"), "-k", socketDirectory(), "-p", std::to_string(port_), "-h",
                    host(), "-c", "fsync=off", "-c", "max_connections=50"}),
        options);
    // postmaster.pid gains the status "ready" once connections are accepted.
    const bool ready = waitFor(
        [&] {
            const std::string pid = readFile(dir_.file("data/postmaster.pid"));
            // A server that has died also ends the wait, so the check after it looks at running()
            // again.
            return pid.find("ready") != std::string::npos || !process_->running();
        },
        std::chrono::seconds(60));
    if (!ready || !process_->running()) {
        process_.reset();
        throw std::runtime_error("PostgresServer: server did not start: " + log());
    }
}

namespace {

// Sends `sig` to the postmaster and to every process whose parent it is.
void signalServerProcesses(pid_t postmaster, int sig)
{
    ::kill(postmaster, sig);
    // With an error code, failing to open /proc leaves nothing to visit instead of throwing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string stat = readFile(entry.path().string() + "/stat");
        // A process name may itself contain spaces or parentheses, so the fields are counted from
        // the last ')'. Processes that vanish during the scan leave no text to parse and are
        // skipped.
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        // "<pid> (<name>) <state> <ppid> ..."
        pid_t parent = 0;
        // For "42 (postgres) S 17 ..." the scan starts at " S 17", skips the state letter and
        // reads 17 as the parent.
        if (std::sscanf(stat.c_str() + end + 1, " %*c %d", &parent) == 1 && parent == postmaster)
            ::kill(std::stoi(entry.path().filename().string()), sig);
    }
}

}  // namespace

// PostgreSQL serves each connection from its own child process, so stopping the postmaster alone
// would leave open sessions answering.
void PostgresServer::freeze()
{
    if (process_)
        signalServerProcesses(process_->pid(), SIGSTOP);
}

void PostgresServer::thaw()
{
    if (process_)
        signalServerProcesses(process_->pid(), SIGCONT);
}

void PostgresServer::stop()
{
    if (!process_)
        return;
    // Frozen processes cannot carry out a shutdown, so they are continued first.
    thaw();
    // SIGINT asks for a fast shutdown, which rolls back open transactions and disconnects clients;
    // SIGTERM would wait for the clients to leave.
    process_->signal(SIGINT);
    process_->wait(std::chrono::seconds(60));
    process_.reset();
}

std::string PostgresServer::log() const
{
    return readFile(dir_.file("server.log"));
}

}  // namespace testsupport
