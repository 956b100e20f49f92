/*
 * Launches Python scripts that act as network peers for tests and reads back what they saw. The
 * PythonPeer constructor does the shared work: it starts the script and waits until the script has
 * written its port to a file. The derived classes add only script names, arguments and readers for
 * the files each script leaves in the peer's folder, so their results grow while the peer runs.
 */
#include "testsupport/PythonPeer.h"

#include <filesystem>
#include <stdexcept>

namespace testsupport {

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& arguments)
{
    const std::string portFile = dir_.file("port");
    std::vector<std::string> argv{"/usr/bin/python3", TESTSUPPORT_PYTHON_DIR "/" + script, "--port-file", portFile};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.stderrFile = dir_.file("peer.err");
    process_ = std::make_unique<Process>(argv, options);
    // An early exit ends the wait too, so a script that fails at once is reported without a
    // 60-second delay.
    bool ready = waitFor([&] { return !process_->running() || !readFile(portFile).empty(); },
                         std::chrono::seconds(60));
    if (!ready || !process_->running())
        throw std::runtime_error(script + " did not start: " + readFile(dir_.file("peer.err")));
    port_ = std::stoi(readFile(portFile));
}

HttpEchoServer::HttpEchoServer() : PythonPeer("http_echo_server.py") {}

std::string HttpEchoServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

long long HttpEchoServer::streamed() const
{
    const std::string text = readFile(dir().file("streamed.txt"));
    // -1 means that nothing has been recorded yet, which keeps it distinct from a recorded 0.
    return text.empty() ? -1 : std::stoll(text);
}

SmtpSink::SmtpSink(bool offerStartTls)
    : PythonPeer("smtp_sink.py", offerStartTls ? std::vector<std::string>{"--starttls"} : std::vector<std::string>{})
{
}

std::string SmtpSink::transcript() const
{
    return readFile(dir().file("transcript.log"));
}

std::vector<std::string> SmtpSink::messages() const
{
    std::vector<std::string> result;
    // Messages are numbered from 1 without gaps, so the first missing file marks the end.
    for (int n = 1;; ++n) {
        std::string path = dir().file("message-" + std::to_string(n) + ".eml");
        if (!std::filesystem::exists(path))
            break;
        result.push_back(readFile(path));
    }
    return result;
}

namespace {

const char* modeName(ScriptedBroker::Mode mode)
{
    switch (mode) {
    case ScriptedBroker::Mode::Freeze:
        return "freeze";
    case ScriptedBroker::Mode::DoubleConnack:
        return "double";
    case ScriptedBroker::Mode::Refuse:
        return "refuse";
    // Drop shares the final return, which also gives the function a result for values outside the
    // enum.
    case ScriptedBroker::Mode::Drop:
        break;
    }
    return "drop";
}

}  // namespace

// The delay is always passed on, whatever the mode; std::to_string writes 1.5 as "1.500000".
ScriptedBroker::ScriptedBroker(Mode mode, double dropAfterSeconds)
    : PythonPeer("mqtt_scripted_broker.py", {"--mode", modeName(mode), "--drop-after", std::to_string(dropAfterSeconds)})
{
}

int ScriptedBroker::connects() const
{
    const std::string text = readFile(dir().file("connects.txt"));
    // No file or an empty one counts as no connections so far.
    return text.empty() ? 0 : std::stoi(text);
}

}  // namespace testsupport
