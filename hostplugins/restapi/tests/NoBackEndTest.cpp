// The variable routes when the runtime's variable service cannot be
// reached: a session bus without the service on it.
#include "Configuration.h"
#include "RestHarness.h"

#include <gtest/gtest.h>

using resttest::Reply;

// The expected bodies are compared whole, so the final full stop counts: the GET of a named
// variable answers without one, the other two with one.
TEST(RestWithoutBackEnd, VariableRoutesReportTheLibraryFailure)
{
    // Declared first so that it is destroyed last: the configuration goes first, then the root,
    // and the bus outlives both.
    testsupport::SessionBus bus;
    resttest::InstallationRoot root;
    const int port = testsupport::freeLoopbackPort();
    root.writeSettings("{\"Enable\": true, \"Port\": " + std::to_string(port) + ", \"NetworkCardName\": \"lo\"}");
    Configuration configuration;
    // Whatever Open() prints is captured and dropped, which keeps it out of the test's own output.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(configuration.Open());
    testing::internal::GetCapturedStdout();

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const struct {
        const char* method;
        const char* target;
        const char* body;
        const char* answer;
    } cases[] = {
        {"GET", "/AllVariableName", "", "not dbus."},
        {"GET", "/VariableInformation?Text", "", "not dbus"},
        {"PUT", "/VariableInformation", R"({"Text": {"Value": "x"}})", "not dbus."},
    };
    for (const auto& c : cases) {
        const Reply reply = resttest::request(base, c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 404) << c.target;
        EXPECT_EQ(reply.body, c.answer) << c.target;
    }
}
