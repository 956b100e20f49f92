// End to end: the runtime program runs the project's rule.js, which reads
// and writes the project's variables while they are read and written over
// D-Bus.
#include "testsupport/RuntimeFolder.h"
#include "testsupport/VariableService.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

TEST(RuleRuntime, ScriptWorksOnTheRuntimesVariables)
{
    testsupport::SessionBus bus;
    testsupport::RuntimeFolder work;
    work.write("project/TagStore.xml",
               "<DataTable>"
               "<Data><Identifier>1</Identifier><NameId>Counter</NameId><Type>6</Type><Access>2</Access>"
               "<DefaultValue>41</DefaultValue></Data>"
               "<Data><Identifier>1</Identifier><NameId>Command</NameId><Type>12</Type><Access>2</Access>"
               "<DefaultValue>wait</DefaultValue></Data>"
               "</DataTable>");
    work.write("project/rule.js",
               "writeVariableValue('Counter', getVariableValue('Counter') + 1);\n"
               "console.log('counter', getVariableValue('Counter'));\n"
               "while (getVariableValue('Command') !== 'go') sleep(20);\n"
               "writeVariableValue('Counter', 100);\n"
               "console.log('done', JSON.stringify(getVariableValueEx('Counter')));\n");
    const testsupport::ProcessOptions options = work.runtimeOptions();
    testsupport::Process runtime({RUNTIME_PROGRAM}, options);
    testsupport::VariableService service(work);

    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Counter").value == "42"; }, 60s))
        << testsupport::readFile(options.stderrFile);
    EXPECT_TRUE(service.write("Command", "go"));
    ASSERT_TRUE(testsupport::waitFor([&] { return service.read("Counter").value == "100"; }, 60s));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readFile(options.stdoutFile).find("done {\"value\":100,\"status\":1}\n") !=
                     std::string::npos; },
        30s));
    EXPECT_NE(testsupport::readFile(options.stdoutFile).find("counter 42\n"), std::string::npos);

    runtime.signal(SIGTERM);
    EXPECT_EQ(runtime.wait(60s), 0);
}

}  // namespace
