// A peer written in Python (run by /usr/bin/python3 from python/), started
// in its own temp folder. The script listens on a free loopback port of its
// choosing and writes the port number to the file given by --port-file.
#pragma once

#include "testsupport/Support.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class PythonPeer {
public:
    // Starts python/<script> with `arguments` and waits until it listens;
    // throws when it does not.
    PythonPeer(const std::string& script, const std::vector<std::string>& arguments = {});

    int port() const { return port_; }
    const TempDir& dir() const { return dir_; }
    // Stops the peer's process (SIGSTOP): its port and connections stay open
    // and nothing answers. thaw() lets it go on.
    void freeze() const { process_->freeze(); }
    void thaw() const { process_->thaw(); }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// An HTTP server that echoes each request (python/http_echo_server.py):
// the reply body is "<METHOD> <path>\n", the header lines in the order
// received, an empty line and the request body; the path /status/<code>
// answers with that status. /body/<n> answers with a body of n bytes and
// /headers/<n> with n bytes of header lines that never end, both streamed
// until the client goes away.
class HttpEchoServer : public PythonPeer {
public:
    HttpEchoServer();
    std::string url(const std::string& path = "/") const;
    // The bytes the socket took of the last streamed answer, once that
    // stream has ended; -1 before.
    long long streamed() const;
};

// An SMTP server that accepts every message (python/smtp_sink.py). It
// offers AUTH PLAIN, accepting any login, and with `offerStartTls` the
// STARTTLS extension, which it refuses to start.
class SmtpSink : public PythonPeer {
public:
    explicit SmtpSink(bool offerStartTls = false);
    // The client commands received so far, one per line; AUTH appears as
    // "AUTH <login> <password>".
    std::string transcript() const;
    // The data of each message received, unchanged.
    std::vector<std::string> messages() const;
};

// An MQTT broker that misbehaves on purpose (python/mqtt_scripted_broker.py):
// after each CONNECT it freezes (CONNACK, then never reads), answers
// CONNACK twice, refuses (return code 5) or drops the connection after
// `dropAfterSeconds`. Its connections have a small receive buffer.
class ScriptedBroker : public PythonPeer {
public:
    enum class Mode { Freeze, DoubleConnack, Refuse, Drop };
    explicit ScriptedBroker(Mode mode, double dropAfterSeconds = 1.0);
    // CONNECT packets read so far.
    int connects() const;
};

}  // namespace testsupport
