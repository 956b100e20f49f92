// Modbus connections: the link of one polling task to its devices (RTU or
// ASCII on a serial line, or one Modbus TCP server). Each wraps one
// ModbusContext and carries the mutex that serialises every use of it:
// callers hold mutex() around connect, disconnect, restore, isConnect,
// setSlaveID, setTimeout and every request on context().
#pragma once

#include "modbuscommon/ModbusContext.h"
#include "plugin_abi/DriverInterfaces.h"
#include "plugin_abi/RepeatedReport.h"

#include <Poco/Mutex.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// A connection without transport: never opens, never reports, and every
// request made on it fails.
class MBBaseConnecter : public AbstractConnecter {
public:
    MBBaseConnecter();
    ~MBBaseConnecter() override;

    bool connect() override;
    void disconnect() override;
    bool isConnect() override;
    // Recovery after a failed request; the task loop opens the link again.
    virtual void restore();
    // Recovery after a request the open link failed with `error`, other
    // than by a timeout: an answer that cannot be framed or is not the
    // device's, the peer closing the link... The link is restored and, as
    // after a failed open, not opened again before the pace after its own
    // opening (see nextOpenAttempt), so a device that answers every
    // request with garbage is not reconnected back to back; a link that
    // carried an answer since its opening may be opened again at once, for
    // the other slaves or groups it serves. Reported as "<name> Connection
    // dropped: <error>" at most once a second; how many were held back is
    // told when a poll gets its answer (answered()). A request cut short by
    // a stop (ECANCELED), or made on a link that is not open, only restores
    // it. Returns when the request that failed may be sent again: the pace
    // after the link's opening, or at once.
    std::chrono::steady_clock::time_point restoreAfterFault(int error);
    // A poll got its answer: the drops held back, if any, are told.
    void answered()
    {
        answeredSinceOpen_ = true;
        dropReport_.end();
    }
    // The configured device path (serial) or IP address text (TCP).
    virtual std::string getConnecteName();

    bool hasTransport() const { return transport_; }
    // When the link may be opened again: after a failed open, or after a
    // link dropped for a fault before any answer (restoreAfterFault), no sooner than the
    // response timeout or kOpenPace (the longer) after that attempt or that
    // link's opening began; any time after a successful open.
    std::chrono::steady_clock::time_point nextOpenAttempt() const { return nextOpenAttempt_; }
    // Selects the slave the following requests address; -1 (errno set)
    // when the link refuses that address.
    int setSlaveID(int id);
    // Response timeout of the following requests: ms / 1000 s and the
    // remainder in µs. The link refuses 0 and keeps the timeout it had.
    void setTimeout(unsigned ms);
    unsigned timeoutSeconds() const { return timeoutSeconds_; }
    unsigned timeoutMicroseconds() const { return timeoutMicroseconds_; }

    ModbusContext& context() { return *context_; }
    // Without the mutex, from any thread: the stop of the polling task
    // (true) and its next run (false); see ModbusContext::interruptWaits.
    void interruptWaits(bool interrupted) { context_->interruptWaits(interrupted); }
    Poco::FastMutex& mutex() { return mutex_; }
    // Where connection failures are reported (the owning task's message).
    void setMessageFunction(std::function<void(const char*)> function) { messageFunction_ = std::move(function); }

protected:
    // A connection with a transport over `context`, known by `name`.
    MBBaseConnecter(std::unique_ptr<ModbusContext> context, std::string name);

    // Opens the link; on failure reports "<name> Connection failed: <error>"
    // on standard error and to the message function. The same report is
    // repeated at most once a second; how many were held back is told when
    // the link opens or fails with another error (RepeatedReport).
    bool open();
    void close();

    const std::string name_;

private:
    static constexpr std::chrono::milliseconds kOpenPace{100};

    MBBaseConnecter(std::unique_ptr<ModbusContext> context, std::string name, bool transport);
    // On standard error and to the message function.
    void print(const std::string& text);
    // The response timeout or kOpenPace, the longer.
    std::chrono::milliseconds openPace() const;
    // "<name> Connection <what>: <error text>\n"
    std::string failureText(const char* what, int error) const;

    std::unique_ptr<ModbusContext> context_;
    Poco::FastMutex mutex_;
    std::function<void(const char*)> messageFunction_;
    unsigned timeoutSeconds_ = 0;
    unsigned timeoutMicroseconds_ = 500000;
    bool connected_ = false;
    std::chrono::steady_clock::time_point nextOpenAttempt_{};
    std::chrono::steady_clock::time_point openedAt_{};
    bool answeredSinceOpen_ = false;
    driverframe::RepeatedReport openFailure_;
    driverframe::RepeatedReport dropReport_;
    const bool transport_;
};

// A connection with a transport: opened and closed for real.
class MBLinkConnecter : public MBBaseConnecter {
public:
    bool connect() override;
    void disconnect() override;
    void restore() override;
    std::string getConnecteName() override;

protected:
    using MBBaseConnecter::MBBaseConnecter;
};

class MBTCPConnecter : public MBLinkConnecter {
public:
    MBTCPConnecter(const char* ip, int port);
};

// RTU and ASCII: the name is the configured device path (also the key of
// the serial lock-out table); the device opened is that path as mapped by
// platform::hostPath. Restoring discards what the line has buffered, so a
// late answer is never taken for the next one.
class MBSerialConnecter : public MBLinkConnecter {
public:
    void restore() override;

protected:
    using MBLinkConnecter::MBLinkConnecter;
};

class MBRTUConnecter : public MBSerialConnecter {
public:
    MBRTUConnecter(const char* device, int baud, char parity, int dataBits, int stopBits);
};

class MBASCIIConnecter : public MBSerialConnecter {
public:
    MBASCIIConnecter(const char* device, int baud, char parity, int dataBits, int stopBits);
};
