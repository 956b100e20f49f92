// A small SMTP client kit on libcurl: a session (server, login, transport
// security) and the sending of one message. libcurl is loaded at the first
// session; when it cannot be, no session is made.
#pragma once

#include <functional>
#include <string>

typedef void CURL;
namespace curlloader {
struct CurlFunctions;
}

class CMailClient {
public:
    enum SettingsFlag {
        NO_FLAGS = 0x00,
        ENABLE_LOG = 0x01,   // progress messages go to the logger
        VERIFY_PEER = 0x02,  // with TLS: check the server's certificate
        VERIFY_HOST = 0x04,  // with TLS: check the certificate's host name
        ALL_FLAGS = 0xFF
    };
    // Bit 0: upgrade the connection with STARTTLS before login (required).
    // The value 2: TLS from the first byte ("smtps://").
    enum SslTlsFlag { NO_SSLTLS = 0x00, ENABLE_TLS = 0x01, ENABLE_SSL = 0x02 };

    // Receives the kit's messages; never a password.
    using LogFnCallback = std::function<void(const std::string&)>;

    explicit CMailClient(LogFnCallback logger);
    virtual ~CMailClient();
    CMailClient(const CMailClient&) = delete;
    CMailClient& operator=(const CMailClient&) = delete;

    // Prepares a session with the server `host` ("name:port", optionally
    // with the scheme "smtp://" or "smtps://", in any case, used as it is).
    // TLS asked for by `security` is never skipped: "smtps://" has it from
    // the first byte, otherwise STARTTLS is required before the login, and
    // a server that cannot start it gets neither login nor mail (the
    // transfer fails). An empty login skips authentication. False when no
    // transfer handle can be created, as when libcurl cannot be loaded.
    bool InitSession(const std::string& host, const std::string& login, const std::string& password,
                     SettingsFlag settings, SslTlsFlag security);
    bool CleanupSession();

protected:
    // Runs the prepared transfer; true when the server accepted it.
    bool Perform();
    void Log(const std::string& message) const;

    const curlloader::CurlFunctions* curl_ = nullptr;  // set with session_
    CURL* session_ = nullptr;

private:
    LogFnCallback logger_;
    SettingsFlag settings_ = NO_FLAGS;
};

class CSMTPClient : public CMailClient {
public:
    using CMailClient::CMailClient;

    // Sends `mail` (headers and body, as it is) from `from` to the one
    // recipient `to` and, when not empty, to `cc`. True when the server
    // accepted the message for delivery. An address holding a control
    // character (a line break would start another SMTP command) or an angle
    // bracket is refused before anything is sent.
    bool SendString(const std::string& from, const std::string& to, const std::string& cc, const std::string& mail);
};
