// The SMTP client kit against a local SMTP sink.
#include "mail/MailClient.h"

#include "testsupport/PythonPeer.h"

#include <gtest/gtest.h>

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

}  // namespace
