// httpRequest against a local echo server and sendEmail against a local
// SMTP sink.
#include "ScriptHeap.h"

#include "testsupport/PythonPeer.h"

#include <gtest/gtest.h>

namespace {

class HttpRequest : public ::testing::Test {
protected:
    // Runs one httpRequest; the result, status and body as "result status|body".
    std::string request(const std::string& arguments)
    {
        return heap.eval("var r = {}; var ok = httpRequest(" + arguments + ", r);"
                         "ok + ' ' + r.statusCode + '|' + r.body");
    }
    std::string url(const std::string& path = "/") { return "'" + server.url(path) + "'"; }

    testsupport::HttpEchoServer server;
    TestHeap heap;
};

TEST_F(HttpRequest, MethodsBodiesAndStatus)
{
    struct Case {
        const char* method;
        const char* body;
        const char* echoedStart;
        const char* echoedBody;
    };
    const Case cases[] = {
        {"'GET'", "''", "GET /x\n", "\n\n"},
        {"'post'", "'ignored'", "GET /x\n", "\n\n"},
        {"'POST'", "'a=1&b=2'", "POST /x\n", "\n\na=1&b=2"},
        {"'PUT'", "'{\"v\":1}'", "PUT /x\n", "\n\n{\"v\":1}"},
        {"'DELETE'", "'dropped'", "DELETE /x\n", "\n\n"},
        {"'POST'", "undefined", "POST /x\n", "\n\nundefined"},
        {"undefined", "''", "GET /x\n", "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        std::string reply = request(std::string(c.method) + ", " + url("/x") + ", " + c.body + ", {}");
        EXPECT_EQ(reply.rfind(std::string("1 200|") + c.echoedStart, 0), 0u) << reply;
        std::string echoedBody = c.echoedBody;
        EXPECT_EQ(reply.substr(reply.size() - echoedBody.size()), echoedBody) << reply;
    }
    std::string posted = request("'POST', " + url() + ", 'k=v', {}");
    EXPECT_NE(posted.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos) << posted;

    EXPECT_EQ(request("'GET', " + url("/status/404") + ", '', {}").rfind("1 404|GET /status/404\n", 0), 0u);
}

TEST_F(HttpRequest, HeaderLines)
{
    std::string reply = request("'POST', " + url() + ", '{}', {A: 1, B: 'x', 'Content-Type': 'application/json'}");
    EXPECT_NE(reply.find("\nA: 1\nB: x\nContent-Type: application/json\n"), std::string::npos) << reply;

    // A value cannot add a header of its own; long lines are cut.
    reply = request("'GET', " + url() + ", '', {C: 'v\\r\\nInjected: 1', L: new Array(2000).join('y')}");
    EXPECT_NE(reply.find("\nC: v\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Injected"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\nL: " + std::string(1020, 'y') + "\n"), std::string::npos);

    // Anything but an object means no extra headers; the response object is optional.
    reply = request("'GET', " + url() + ", '', 'A: 1'");
    EXPECT_EQ(reply.find("A: 1"), std::string::npos) << reply;
    EXPECT_EQ(heap.eval("httpRequest('GET', " + url() + ", '', null, undefined)"), "1");
}

TEST_F(HttpRequest, TransportFailures)
{
    std::string closed = "'http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + "/'";
    for (const std::string& target : {closed, std::string("'http://'"), std::string("'file:///etc/hostname'"),
                                      std::string("'not a url'")})
        EXPECT_EQ(request("'GET', " + target + ", '', {}"), "0 0|") << target;
}

// An answer that does not end (a server streaming 64 MiB) is cut: a body at
// the limit, header lines by libcurl's own bound. The call fails like any
// broken transfer, the body the script gets stays within the limit, and
// the server's stream stops long before its end.
TEST(HttpRequestBounds, EndlessAnswersAreCut)
{
    constexpr long long kStream = 64 * 1024 * 1024;
    constexpr double kLimit = rule::kHttpResponseBodyLimit;
    struct Case {
        const char* path;
        double shortestBody;
    };
    for (const Case& c : {Case{"/body/", kLimit}, Case{"/headers/", 0}}) {
        SCOPED_TRACE(c.path);
        testsupport::HttpEchoServer server;
        TestHeap heap;
        EXPECT_EQ(heap.eval("var r = {}; var ok = httpRequest('GET', '" + server.url(c.path + std::to_string(kStream)) +
                            "', '', {}, r); ok + ' ' + r.statusCode + ' ' + /^x*$/.test(r.body)"),
                  "0 200 true");
        const double length = std::stod(heap.eval("r.body.length"));
        EXPECT_LE(length, kLimit);
        EXPECT_GE(length, c.shortestBody);
        ASSERT_TRUE(testsupport::waitFor([&] { return server.streamed() >= 0; }, std::chrono::seconds(30)));
        EXPECT_LT(server.streamed(), kStream / 2);
    }
}

class SendEmail : public ::testing::Test {
protected:
    std::string options(const std::string& extra = "")
    {
        return "{server: '127.0.0.1', port: " + std::to_string(sink.port()) +
               ", username: 'user', password: 's3cret', sender: 'gw@example.com', recipient: "
               "'ops@example.com', subject: 'Alarm', body: 'Tank high\\nlevel 9'" +
               extra + "}";
    }

    testsupport::SmtpSink sink;
    TestHeap heap;
};

TEST_F(SendEmail, PlainSmtp)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(heap.eval("sendEmail(" + options() + ")"), "true");
    std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);

    std::string transcript = sink.transcript();
    EXPECT_NE(transcript.find("AUTH user s3cret\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("MAIL FROM:<gw@example.com>"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("RCPT TO:<ops@example.com>\n"), std::string::npos) << transcript;
    std::vector<std::string> messages = sink.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Subject: Alarm\n\nTank high\nlevel 9", 0), 0u) << messages[0];

    // A scheme in the server is used as it is; STARTTLS asked for is still
    // required, so this sink (which offers none) gets no second message.
    EXPECT_EQ(heap.eval("sendEmail(" + options().replace(9, 11, "'SMTP://127.0.0.1'") + ")"), "true");
    EXPECT_EQ(heap.eval("sendEmail(" + options(", sslTlsFlag: 1").replace(9, 11, "'SMTP://127.0.0.1'") + ")"), "false");
    EXPECT_EQ(sink.messages().size(), 2u);
}

// "recipient" is one envelope recipient, never split: a list is one
// address a server refuses, so nothing is sent and the result is false. A
// line break in an address cannot smuggle in further SMTP commands.
TEST_F(SendEmail, RecipientIsOneAddress)
{
    const std::string refused[] = {"'ops@example.com, boss@example.com'", "'ops@example.com;boss@example.com'",
                                   "'ops@example.com>\\r\\nRCPT TO:<evil@example.com'"};
    for (const std::string& recipient : refused) {
        std::string text = options();
        text.replace(text.find("'ops@example.com'"), 17, recipient);
        EXPECT_EQ(heap.eval("sendEmail(" + text + ")"), "false") << recipient;
    }
    EXPECT_EQ(sink.transcript().find("evil"), std::string::npos) << sink.transcript();
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(SendEmail, RequiredStartTlsIsNeverSkipped)
{
    // The sink offers no STARTTLS, then refuses to start it: no login and
    // no message ever leave in the clear.
    testsupport::SmtpSink offering(true);
    for (int port : {sink.port(), offering.port()}) {
        std::string text = options(", sslTlsFlag: 1");
        text.replace(text.find(std::to_string(sink.port())), std::to_string(sink.port()).size(), std::to_string(port));
        EXPECT_EQ(heap.eval("sendEmail(" + text + ")"), "false");
    }
    for (const std::string& transcript : {sink.transcript(), offering.transcript()}) {
        EXPECT_NE(transcript.find("EHLO"), std::string::npos) << transcript;
        EXPECT_EQ(transcript.find("AUTH"), std::string::npos) << transcript;
        EXPECT_EQ(transcript.find("MAIL FROM"), std::string::npos) << transcript;
    }
    EXPECT_NE(offering.transcript().find("STARTTLS"), std::string::npos);
}

TEST_F(SendEmail, BadOptionsSendNothing)
{
    const std::string bad[] = {
        "undefined",
        "null",
        "{server: '127.0.0.1', username: 'u', password: 'p', sender: 's', recipient: 'r', subject: 's', body: 'b'}",
        options(", sslTlsFlag: '1'"),
        "{server: '127.0.0.1', port: '25', username: 'u', password: 'p', sender: 's', recipient: 'r', subject: "
        "'s', body: 'b'}",
        "{server: '127.0.0.1', port: 25, username: 'u', password: 'p', sender: 's', recipient: 'r', subject: 's'}",
    };
    for (const std::string& argument : bad)
        EXPECT_EQ(heap.eval("try { sendEmail(" + argument + "); 'sent' } catch (e) { e.name }"), "TypeError")
            << argument;
    EXPECT_EQ(sink.transcript(), "");

    std::string closed = options();
    closed.replace(closed.find(std::to_string(sink.port())), std::to_string(sink.port()).size(),
                   std::to_string(testsupport::freeLoopbackPort()));
    EXPECT_EQ(heap.eval("sendEmail(" + closed + ")"), "false");
}

// Where libcurl cannot be loaded (here a file of that name that is no
// library, found first through LD_LIBRARY_PATH), httpRequest and sendEmail
// fail like any failed transfer, the reason is said once, and the script
// goes on.
TEST(WithoutLibcurl, RequestsFailAndTheScriptGoesOn)
{
    testsupport::HttpEchoServer server;
    testsupport::SmtpSink sink;
    testsupport::TempDir dir;
    const std::string broken = dir.write("lib/libcurl.so.4", "");
    const std::string request = "httpRequest('GET', '" + server.url() + "', '', {}, response)";
    dir.write("project/rule.js",
              "var response = {};\n"
              "console.log('http', " + request + ", JSON.stringify(response));\n"
              "console.log('mail', sendEmail({server: '127.0.0.1', port: " + std::to_string(sink.port()) +
                  ", username: 'u', password: 'p', sender: 'gw@example.com', recipient: 'ops@example.com', "
                  "subject: 's', body: 'b'}));\n"
              "console.log('again', " + request + ");\n");
    testsupport::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.env["LD_LIBRARY_PATH"] = dir.file("lib");
    options.stdoutFile = dir.file("stdout.txt");
    options.stderrFile = dir.file("stderr.txt");
    testsupport::Process runner({RULE_RUNNER}, options);
    ASSERT_EQ(runner.wait(std::chrono::seconds(60)), 0) << testsupport::readFile(options.stderrFile);

    EXPECT_EQ(testsupport::readFile(options.stdoutFile), "http 0 {}\nmail false\nagain 0\n");
    EXPECT_EQ(testsupport::readFile(options.stderrFile),
              "Cannot load libcurl.so.4 (HTTP and mail transfers fail): " + broken + ": file too short\n");
    EXPECT_EQ(sink.transcript(), "");
}

}  // namespace
