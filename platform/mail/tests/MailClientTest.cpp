// The SMTP client kit against a local SMTP sink.
#include "mail/MailClient.h"

#include "testsupport/PythonPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

TEST(MailClient, SendsToRecipientAndCopyWithoutLoggingThePassword)
{
    testsupport::SmtpSink sink;
    std::vector<std::string> logged;
    CSMTPClient client([&logged](const std::string& line) { logged.push_back(line); });
    EXPECT_FALSE(client.SendString("a@example.com", "b@example.com", "", "no session"));

    ASSERT_TRUE(client.InitSession("127.0.0.1:" + std::to_string(sink.port()), "user", "pa55", CMailClient::ALL_FLAGS,
                                   CMailClient::NO_SSLTLS));
    EXPECT_TRUE(client.SendString("a@example.com", "b@example.com", "c@example.com", "Subject: s\n\nfirst"));
    // The session stays usable for another message.
    EXPECT_TRUE(client.SendString("a@example.com", "d@example.com", "", "Subject: s\n\nsecond"));

    std::string transcript = sink.transcript();
    EXPECT_NE(transcript.find("RCPT TO:<b@example.com>\nRCPT TO:<c@example.com>\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("RCPT TO:<d@example.com>\nDATA"), std::string::npos) << transcript;
    EXPECT_EQ(sink.messages().size(), 2u);
    ASSERT_FALSE(logged.empty());
    for (const std::string& line : logged)
        EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
}

TEST(MailClient, LogsOnlyWhenAsked)
{
    std::vector<std::string> logged;
    CSMTPClient client([&logged](const std::string& line) { logged.push_back(line); });
    std::string closed = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    ASSERT_TRUE(client.InitSession(closed, "", "", CMailClient::NO_FLAGS, CMailClient::NO_SSLTLS));
    EXPECT_FALSE(client.SendString("a@example.com", "b@example.com", "", "x"));
    EXPECT_TRUE(logged.empty());
    ASSERT_TRUE(client.InitSession(closed, "", "", CMailClient::ENABLE_LOG, CMailClient::NO_SSLTLS));
    EXPECT_FALSE(client.SendString("a@example.com", "b@example.com", "", "x"));
    EXPECT_EQ(logged.size(), 2u);
}

// TLS asked for is never skipped, whatever form the server is given in:
// against a server that offers no STARTTLS, or offers it and then refuses
// to start it, the transfer fails before any login or mail.
TEST(MailClient, RequiredTlsIsNeverSkipped)
{
    testsupport::SmtpSink without;
    testsupport::SmtpSink refusing(true);
    struct Case {
        std::string scheme;
        CMailClient::SslTlsFlag security;
    };
    const std::vector<Case> cases{{"", CMailClient::ENABLE_TLS},
                                  {"", CMailClient::SslTlsFlag(3)},
                                  {"smtp://", CMailClient::ENABLE_TLS},
                                  {"SMTP://", CMailClient::ENABLE_TLS},
                                  {"Smtp://", CMailClient::SslTlsFlag(3)},
                                  {"smtp://", CMailClient::ENABLE_SSL}};
    for (testsupport::SmtpSink* sink : {&without, &refusing}) {
        for (const Case& c : cases) {
            const std::string what = c.scheme + " flag " + std::to_string(c.security);
            CSMTPClient client([](const std::string&) {});
            ASSERT_TRUE(client.InitSession(c.scheme + "127.0.0.1:" + std::to_string(sink->port()), "user", "pa55",
                                           CMailClient::NO_FLAGS, c.security));
            EXPECT_FALSE(client.SendString("a@example.com", "b@example.com", "", "Subject: s\n\nsecret"))
                << what;
        }
        const std::string transcript = sink->transcript();
        EXPECT_NE(transcript.find("EHLO"), std::string::npos) << transcript;
        EXPECT_EQ(transcript.find("AUTH"), std::string::npos) << transcript;
        EXPECT_EQ(transcript.find("MAIL FROM"), std::string::npos) << transcript;
        EXPECT_TRUE(sink->messages().empty());
    }
    // Without TLS asked for, a server given with a scheme gets plain SMTP.
    CSMTPClient plain([](const std::string&) {});
    ASSERT_TRUE(plain.InitSession("SMTP://127.0.0.1:" + std::to_string(without.port()), "user", "pa55",
                                  CMailClient::NO_FLAGS, CMailClient::NO_SSLTLS));
    EXPECT_TRUE(plain.SendString("a@example.com", "b@example.com", "", "Subject: s\n\nplain"));
    EXPECT_NE(without.transcript().find("AUTH user pa55"), std::string::npos);
}

// The sink refuses what a real server refuses, so a client that skips a
// step is caught: each command of the session, in order, and the code of
// the reply it gets.
TEST(MailClient, SinkKeepsTheOrderOfARealServer)
{
    testsupport::SmtpSink sink;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(sink.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string pending;
    // The code of the next reply (the last line of a multi-line one).
    auto reply = [&]() {
        for (;;) {
            const size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                if (line.size() >= 4 && line[3] == '-')
                    continue;
                return line.substr(0, 3);
            }
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::string("closed");
            pending.append(buffer, static_cast<size_t>(n));
        }
    };
    EXPECT_EQ(reply(), "220");
    const std::vector<std::pair<std::string, std::string>> session{
        {"MAIL FROM:<a@example.com>", "503"},  // before EHLO
        {"AUTH PLAIN AHUAcA==", "503"},
        {"EHLO client", "250"},
        {"RCPT TO:<b@example.com>", "503"},  // before MAIL
        {"DATA", "503"},
        {"MAIL FROM a@example.com", "501"},
        {"VRFY b", "500"},
        {"AUTH LOGIN", "504"},
        {"AUTH PLAIN AHUAcA==", "235"},
        {"AUTH PLAIN AHUAcA==", "503"},  // once per session
        {"MAIL FROM:<a@example.com>", "250"},
        {"MAIL FROM:<a@example.com>", "503"},  // nested
        {"DATA", "503"},                      // before RCPT
        {"RCPT TO:<b@example.com>", "250"},
        {"DATA", "354"},
        {"..dot\r\n.", "250"},
        {"RCPT TO:<b@example.com>", "503"},  // the transaction ended
        {"QUIT", "221"}};
    for (const auto& [command, code] : session) {
        const std::string line = command + "\r\n";
        ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(reply(), code) << command;
    }
    ::close(fd);
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0], ".dot\r\n");  // dot-stuffing removed
}

}  // namespace
