/*
 * Installs and runs a private MariaDB server on a loopback port, with its data, logs and socket
 * kept under one temporary folder. The constructor creates the data directory, writes an init file
 * for the test account and then calls start(), which returns only once that account can log in.
 * Port and data outlive stop(), so a later start() brings back the same server with the same
 * contents. Test code connects over TCP as the test account, while query() goes in as root through
 * the socket.
 */
#include "testsupport/MariaDbServer.h"

#include <signal.h>

#include <stdexcept>

namespace testsupport {

namespace {

// Writes `text` as a string literal of the server (used only for the test
// account's own name and password).
std::string literal(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // Quotes and backslashes get a backslash in front, so a'b becomes 'a\'b' and cannot end
        // the literal early.
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

MariaDbServer::MariaDbServer(const MariaDbOptions& options) : options_(options)
{
    // Chosen once and kept, so clients can reconnect to the same address after a restart.
    port_ = static_cast<unsigned>(freeLoopbackPort());
    ProcessOptions o;
    o.workingDirectory = dir_.path();
    o.stdoutFile = dir_.file("install.out");
    o.stderrFile = dir_.file("install.err");
    // Servers started side by side must not share a temp folder.
    dir_.write("tmp/.keep", "");
    Process install({"mariadb-install-db", "--no-defaults", "--datadir=" + dir_.file("data"), "--user=root",
                     "--auth-root-authentication-method=socket", "--skip-test-db", "--tmpdir=" + dir_.file("tmp"),
                     "--innodb-buffer-pool-size=16M"},
                    o);
    // The install must have finished before start(), since mariadbd needs the system tables it
    // creates.
    if (install.wait(std::chrono::seconds(120)) != 0)
        throw std::runtime_error("mariadb-install-db failed: " + readFile(dir_.file("install.err")) +
                                 readFile(dir_.file("install.out")));
    const std::string account = literal(options_.user) + "@'%'";
    // IF NOT EXISTS lets the script run again after a restart without failing on the existing
    // account.
    dir_.write("init.sql", "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " +
                               literal(options_.password) + ";\n" +
                               "GRANT ALL PRIVILEGES ON *.* TO " + account + " WITH GRANT OPTION;\n");
    start();
}

MariaDbServer::~MariaDbServer()
{
    stop();
}

// Does nothing while a process is held, so repeated calls are harmless. Throws with the server's
// own output if it exits early or does not answer in 90 seconds.
void MariaDbServer::start()
{
    if (process_)
        return;
    ProcessOptions o;
    o.workingDirectory = dir_.path();
    o.stdoutFile = dir_.file("mariadbd.out");
    o.stderrFile = dir_.file("mariadbd.err");
    // The init file runs at every start; it only creates what is missing.
    std::vector<std::string> arguments{"mariadbd", "--no-defaults", "--datadir=" + dir_.file("data"),
                                       "--socket=" + socket(), "--port=" + std::to_string(port_),
                                       "--bind-address=127.0.0.1", "--user=root", "--skip-name-resolve",
                                       "--tmpdir=" + dir_.file("tmp"),
                                       "--pid-file=" + dir_.file("mariadbd.pid"), "--log-error=" + dir_.file("error.log"),
                                       "--init-file=" + dir_.file("init.sql"), "--innodb-buffer-pool-size=16M",
                                       "--performance-schema=OFF", "--skip-log-bin"};
    // Left out when empty, so the server then uses its built-in default.
    if (!options_.characterSet.empty())
        arguments.push_back("--character-set-server=" + options_.characterSet);
    process_ = std::make_unique<Process>(arguments, o);
    // The wait also ends when the process dies, which avoids sitting out the full 90 seconds.
    // Hence the second running() check, which tells a dead server from one that answered.
    if (!waitFor([&] { return answers() || !process_->running(); }, std::chrono::seconds(90)) ||
        !process_->running()) {
        // Dropping the process keeps process_ meaning "started", so start() can be tried again.
        process_.reset();
        throw std::runtime_error("mariadbd did not start: " + readFile(dir_.file("mariadbd.err")) + log());
    }
}

void MariaDbServer::stop()
{
    if (!process_)
        return;
    // A stopped process does not act on SIGTERM until it is continued, so without this a frozen
    // server would use up the whole wait below.
    thaw();
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(60));
    process_.reset();  // kills the group if it did not end
}

// Suspends the server without closing its connections, so clients see silence rather than a
// disconnect. Has no effect when the server is not running.
void MariaDbServer::freeze()
{
    if (process_)
        process_->freeze();
}

void MariaDbServer::thaw()
{
    if (process_)
        process_->thaw();
}

bool MariaDbServer::answers() const
{
    // The test account must be able to log in over TCP: the port may
    // accept connections before the init file has run.
    ProcessOptions o;
    // The client reads the password from its environment, which keeps it off the command line.
    o.env["MYSQL_PWD"] = options_.password;
    o.stdoutFile = dir_.file("probe.out");
    o.stderrFile = dir_.file("probe.err");
    Process probe({"mariadb", "--no-defaults", "--protocol=TCP", "-h", host(), "-P", std::to_string(port_), "-u",
                   options_.user, "-e", "SELECT 1"},
                  o);
    return probe.wait(std::chrono::seconds(30)) == 0;
}

// Runs the SQL through the command-line client and returns its raw output: one line per row,
// columns split by tabs, no header. SELECT 1, 2 gives "1", a tab, "2" and a newline. Throws with
// the client's error text on failure.
std::string MariaDbServer::query(const std::string& sql) const
{
    // Each call has its own output folder, so overlapping queries cannot overwrite each other's
    // results.
    TempDir out;
    ProcessOptions o;
    o.stdoutFile = out.file("out");
    o.stderrFile = out.file("err");
    // Root authenticates by socket, as set at install time, so no password is passed.
    Process client({"mariadb", "--no-defaults", "--socket=" + socket(), "-u", "root", "--batch", "--skip-column-names",
                    "-e", sql},
                   o);
    if (client.wait(std::chrono::seconds(60)) != 0)
        throw std::runtime_error("query failed: " + sql + ": " + readFile(out.file("err")));
    return readFile(out.file("out"));
}

std::string MariaDbServer::log() const
{
    return readFile(dir_.file("error.log"));
}

}  // namespace testsupport
