/*
 * Opens, closes and paces a Modbus link over a ModbusContext, and reports failed opens and dropped
 * links. open() and restoreAfterFault() share the state behind the pace: when the link was last
 * opened, whether an answer has come since, and the earliest next attempt, which MBBaseTask checks
 * before it connects again. The base class's own connect, disconnect and restore touch no link;
 * the link classes replace them with open() and close().
 */
#include "modbuscommon/MBConnecter.h"

#include "platform/HostPath.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// "<name> Connection <what> <count> more times, not reported\n"
driverframe::RepeatedReport::HeldBackLine heldBackLine(const std::string& name, const char* what)
{
    return [name, what](unsigned count) {
        return name + " Connection " + what + " " + std::to_string(count) + " more times, not reported\n";
    };
}

}  // namespace

MBBaseConnecter::MBBaseConnecter() : MBBaseConnecter(makeUnavailableContext(ENOTCONN), std::string(), false) {}

MBBaseConnecter::MBBaseConnecter(std::unique_ptr<ModbusContext> context, std::string name)
    : MBBaseConnecter(std::move(context), std::move(name), true)
{
}

// The name parameter has been moved from when the two reports are built, so they read name_, which
// must be declared before them.
MBBaseConnecter::MBBaseConnecter(std::unique_ptr<ModbusContext> context, std::string name, bool transport)
    : name_(std::move(name)),
      context_(std::move(context)),
      openFailure_([this](const std::string& text) { print(text); }, heldBackLine(name_, "failed")),
      dropReport_([this](const std::string& text) { print(text); }, heldBackLine(name_, "dropped")),
      transport_(transport)
{
    // openPace() computes from the same two fields, so the context has to start with them.
    context_->setResponseTimeout(timeoutSeconds_, timeoutMicroseconds_);
}

// The context closes the link and frees itself.
MBBaseConnecter::~MBBaseConnecter() = default;

bool MBBaseConnecter::connect()
{
    return true;
}

void MBBaseConnecter::disconnect() {}

bool MBBaseConnecter::isConnect()
{
    return connected_;
}

void MBBaseConnecter::restore() {}

std::string MBBaseConnecter::getConnecteName()
{
    return std::string();
}

int MBBaseConnecter::setSlaveID(int id)
{
    return context_->setSlave(id);
}

void MBBaseConnecter::setTimeout(unsigned ms)
{
    timeoutSeconds_ = ms / 1000;
    timeoutMicroseconds_ = (ms % 1000) * 1000;
    context_->setResponseTimeout(timeoutSeconds_, timeoutMicroseconds_);
}

bool MBBaseConnecter::open()
{
    using Clock = std::chrono::steady_clock;
    // Taken before connecting, so the time a failing attempt lasts counts towards the pace.
    const Clock::time_point attempt = Clock::now();
    if (context_->connect() == 0) {
        connected_ = true;
        openedAt_ = attempt;
        answeredSinceOpen_ = false;
        nextOpenAttempt_ = Clock::time_point{};
        openFailure_.end();
        return true;
    }
    const int error = errno;
    connected_ = false;
    if (error == ECANCELED)
        return false;  // the task's stop cut the attempt short
    nextOpenAttempt_ = attempt + openPace();
    openFailure_.report(failureText("failed", error));
    return false;
}

// Restores the link after a fault and returns until when the caller should hold off; the zero time
// point means no wait. A link that stayed open longer than openPace() gives a time already past.
std::chrono::steady_clock::time_point MBBaseConnecter::restoreAfterFault(int error)
{
    // Read before restore(), which clears connected_ in the link classes.
    const bool wasOpen = connected_;
    restore();
    if (!wasOpen || error == ECANCELED)
        return {};
    const std::chrono::steady_clock::time_point paced = openedAt_ + openPace();
    // Without an answer since the open, reopening itself is paced, which holds back the whole
    // connection; otherwise only the caller waits.
    if (!answeredSinceOpen_)
        nextOpenAttempt_ = paced;
    dropReport_.report(failureText("dropped", error));
    return paced;
}

std::chrono::milliseconds MBBaseConnecter::openPace() const
{
    // 1 s and 500000 µs give 1500 ms; kOpenPace is the lower bound.
    const std::chrono::milliseconds timeout(timeoutSeconds_ * 1000 + timeoutMicroseconds_ / 1000);
    return std::max<std::chrono::milliseconds>(timeout, kOpenPace);
}

std::string MBBaseConnecter::failureText(const char* what, int error) const
{
    return name_ + " Connection " + what + ": " + modbus_strerror(error) + "\n";
}

void MBBaseConnecter::print(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
    if (messageFunction_)
        messageFunction_(text.c_str());
}

void MBBaseConnecter::close()
{
    context_->close();
    connected_ = false;
}

bool MBLinkConnecter::connect()
{
    return open();
}

void MBLinkConnecter::disconnect()
{
    close();
}

void MBLinkConnecter::restore()
{
    disconnect();
}

std::string MBLinkConnecter::getConnecteName()
{
    return name_;
}

MBTCPConnecter::MBTCPConnecter(const char* ip, int port) : MBLinkConnecter(makeTcpContext(ip, port), ip) {}

void MBSerialConnecter::restore()
{
    // Flushed first, while the port is still open.
    context().flush();
    disconnect();
}

// Only the path to open goes through hostPath; reports and getConnecteName() show the device as
// configured.
MBRTUConnecter::MBRTUConnecter(const char* device, int baud, char parity, int dataBits, int stopBits)
    : MBSerialConnecter(makeRtuContext(platform::hostPath(device), baud, parity, dataBits, stopBits), device)
{
}

MBASCIIConnecter::MBASCIIConnecter(const char* device, int baud, char parity, int dataBits, int stopBits)
    : MBSerialConnecter(makeAsciiContext(platform::hostPath(device), baud, parity, dataBits, stopBits), device)
{
}
