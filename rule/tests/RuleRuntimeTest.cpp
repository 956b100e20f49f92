// End to end: the runtime program runs the project's rule.js, which reads
// and writes the project's variables while they are read and written over
// D-Bus.
#include "CronHandleMisuse.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Script and test take turns through two variables: the script raises Counter from 41 to 42 and
// then blocks on Command, the test sees 42 and writes "go", and the script sets 100 and ends.
TEST(RuleRuntime, ScriptWorksOnTheRuntimesVariables)
{
    // Declared before the runtime process, so the bus exists when the program starts and is
    // destroyed after it.
    testsupport::SessionBus bus;
    testsupport::RuntimeFolder work;
    work.write("project/TagStore.xml",
               "<DataTable>"
               "<Data><Identifier>1</Identifier><NameId>Counter</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>41</DefaultValue></Data>"
               "<Data><Identifier>1</Identifier><NameId>Command</NameId><Type>12</Type><Access>2</Access>"
               "<DefaultValue>wait</DefaultValue></Data>"
               "</DataTable>");
    // The loop on Command keeps 42 in place until the test has read it; without it the write of
    // 100 could come first and the wait for "42" would time out.
    work.write("project/rule.js",
               "writeVariableValue('Counter', getVariableValue('Counter') + 1);\n"
               "console.log('counter', getVariableValue('Counter'));\n"
               "while (getVariableValue('Command') !== 'go') sleep(20);\n"
               "writeVariableValue('Counter', 100);\n"
               "console.log('done', JSON.stringify(getVariableValueEx('Counter')));\n");
    const testsupport::ProcessOptions options = work.runtimeOptions();
    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    testsupport::VariableService service(work);

    // The wait also covers start-up, in which the runtime lets up to three seconds pass before it
    // starts the script's thread. On a timeout the runtime's error output is shown.
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Counter").value == "42"; }, 60s))
        << testsupport::readFile(options.stderrFile);
    EXPECT_TRUE(service.write("Command", "go"));
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Counter").value == "100"; }, 60s));
    // The script writes 100 before it logs the "done" line, so seeing 100 over D-Bus does not mean
    // that the line is in the file yet; the file is polled as well.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readFile(options.stdoutFile).find("done {\"value\":100,\"status\":1}\n") !=
                     std::string::npos; },
        30s));
    // Logged before the loop on Command, hence ahead of the "done" line just found, so this needs
    // no wait.
    EXPECT_NE(testsupport::readFile(options.stdoutFile).find("counter 42\n"), std::string::npos);

    // The signal ends the wait in the runtime's main function, which then shuts down in order and
    // returns 0. Death by the signal itself would not give that exit code.
    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(60s), 0);
}

// The misuse cases of cron handles, one after the other in the runtime's
// rule script, each followed by a collection. After each the script waits
// until the test has seen its step over D-Bus; after the last the script
// ends and its heap is destroyed, and the runtime goes on serving D-Bus.
TEST(RuleRuntime, CronHandleMisuseLeavesTheRuntimeServing)
{
    testsupport::SessionBus bus;
    testsupport::RuntimeFolder work;
    work.write("project/TagStore.xml",
               "<DataTable>"
               "<Data><Identifier>1</Identifier><NameId>Step</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>0</DefaultValue></Data>"
               "<Data><Identifier>1</Identifier><NameId>Ack</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>0</DefaultValue></Data>"
               "</DataTable>");
    std::string script = "var cases = [\n";
    // Holds the cases in the same order as the script's array, so index i here and i in the script
    // mean the same case, and both sides count steps from 1.
    std::vector<const cronmisuse::Case*> cases;
    for (const cronmisuse::Case& c : cronmisuse::kCases) {
        // Left out before numbering, so the step numbers stay consecutive on both sides.
        if (c.needsCopyHandle)
            continue;
        cases.push_back(&c);
        // The body becomes a function's body, so what it returns, or the error it raises, is the
        // case's result. The comma after the last entry adds no element to the array.
        script += std::string("function () { ") + c.body + " },\n";
    }
    // The order matters: the collection runs before the result is logged and Step is written, so a
    // collection that brought the process down would show as a step that is not reached. The loop
    // on Ack then holds the script until the test has checked this case.
    script += "];\n"
              "for (var i = 0; i < cases.length; i++) {\n"
              "    var result;\n"
              "    try { result = String(cases[i]()); } catch (e) { result = e.name + ': ' + e.message; }\n"
              "    Duktape.gc();\n"
              "    console.log('case ' + (i + 1) + ': ' + result);\n"
              "    writeVariableValue('Step', i + 1);\n"
              "    while (getVariableValue('Ack') !== i + 1) sleep(10);\n"
              "}\n";
    work.write("project/rule.js", script);
    const testsupport::ProcessOptions options = work.runtimeOptions();
    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    testsupport::VariableService service(work);

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]->name);
        const std::string step = std::to_string(i + 1);
        // Step starts at 0 and the script stops at each number until it is acknowledged, so
        // polling cannot miss a step. ASSERT ends the test here, since later steps could not come
        // either.
        ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Step").value == step; }, 60s))
            << testsupport::readFile(options.stderrFile);
        // The script logs the result before it writes Step, so the line is looked for without
        // another wait. The leading "case " and the closing newline make the match cover the whole
        // result.
        EXPECT_NE(testsupport::readFile(options.stdoutFile).find("case " + step + ": " + cases[i]->expected + "\n"),
                  std::string::npos);
        // Sent as text, but the script compares Ack with a number by !==, so the loop ends only if
        // the variable, of type 6, holds a number after the write.
        ASSERT_TRUE(service.write("Ack", step));
    }
    // The script has ended; its heap goes with the objects still alive.
    for (int i = 0; i < 3; ++i) {
        // Each round writes a different value, 100 to 102, so a read that returned the previous
        // round's value would fail.
        EXPECT_TRUE(service.write("Step", std::to_string(100 + i)));
        EXPECT_EQ(service.read("Step").value, std::to_string(100 + i));
    }
    // Checked before the signal, so a runtime that had already died is reported here and not as a
    // failed shutdown.
    ASSERT_TRUE(runtime.running()) << testsupport::readFile(options.stderrFile);
    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(60s), 0) << testsupport::readFile(options.stderrFile);
}

// libcurl and the many libraries it needs are mapped by the script's first
// request, not at start-up: a runtime whose script sends none never maps
// them.
TEST(RuleRuntime, LibcurlIsMappedAtTheScriptsFirstRequest)
{
    testsupport::SessionBus bus;
    testsupport::HttpEchoServer server;
    testsupport::RuntimeFolder work;
    work.write("project/TagStore.xml",
               "<DataTable>"
               "<Data><Identifier>1</Identifier><NameId>Step</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>0</DefaultValue></Data>"
               "<Data><Identifier>1</Identifier><NameId>Reply</NameId><Type>12</Type><Access>2</Access>"
               "<DefaultValue>none</DefaultValue></Data>"
               "</DataTable>");
    // Step is a gate in both directions: the script writes 1 when it is running and sends its
    // request only after the test has written 2. That gives the test a moment when the script runs
    // but has requested nothing.
    work.write("project/rule.js",
               "writeVariableValue('Step', 1);\n"
               "while (getVariableValue('Step') !== 2) sleep(20);\n"
               "var response = {};\n"
               "var ok = httpRequest('GET', '" + server.url("/first") + "', '', {}, response);\n"
               "writeVariableValue('Reply', ok + ' ' + response.statusCode + ' ' + response.body.split('\\n')[0]);\n");
    const testsupport::ProcessOptions options = work.runtimeOptions();
    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    testsupport::VariableService service(work);
    const std::string maps = "/proc/" + std::to_string(runtime.pid()) + "/maps";
    // Reads the file anew at each call, so the same check serves before and after the request.
    auto libcurlMapped = [&maps] { return testsupport::readFile(maps).find("/libcurl.so") != std::string::npos; };

    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Step").value == "1"; }, 60s))
        << testsupport::readFile(options.stderrFile);
    // The script is still in its loop on Step here, so no request can have been sent.
    EXPECT_FALSE(libcurlMapped());

    EXPECT_TRUE(service.write("Step", "2"));
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Reply").value != "none"; }, 60s))
        << testsupport::readFile(options.stderrFile);
    // The parts are the return value 1, the status code 200 and the first line of the response
    // body, which names the method and path requested.
    EXPECT_EQ(service.read("Reply").value, "1 200 GET /first");
    EXPECT_TRUE(libcurlMapped());

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(60s), 0) << testsupport::readFile(options.stderrFile);
}

}  // namespace
