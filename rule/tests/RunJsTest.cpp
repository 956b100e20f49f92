// run_js in a working directory laid out like the runtime's, run in a
// child process (rule_runner) so each case has its own directory and
// standard output.
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>

namespace {

using namespace std::string_literals;

// What run_js printed when started in `dir`.
std::string runIn(const testsupport::TempDir& dir)
{
    // The child gets `dir` as its working directory, because run_js looks for the script by a
    // relative path. Its output goes to a file there, read only after the child has ended.
    testsupport::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.stdoutFile = dir.file("stdout.txt");
    testsupport::Process runner({RULE_RUNNER}, options);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(runner.wait(std::chrono::seconds(60)), 0);
    return testsupport::readFile(options.stdoutFile);
}

// Looks the function up by its plain name, which a C++ mangled symbol would not match.
TEST(RunJs, ExportedUnmangled)
{
    // RTLD_NOW resolves the library's functions at once, so an undefined one fails here with a
    // message from dlerror.
    void* library = dlopen(RULE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "run_js"), nullptr);
    dlclose(library);
}

TEST(RunJs, ScriptOutcomes)
{
    // With prefixOnly set, just the start of the output is compared, so the engine's wording after
    // the error's name is left open.
    struct Case {
        const char* what;
        std::function<void(const testsupport::TempDir&)> setUp;
        std::string output;
        bool prefixOnly = false;
    };
    // Takes a std::string and captures a copy, so a text with a NUL byte keeps its full length and
    // outlives this call.
    auto script = [](std::string text) {
        return [text](const testsupport::TempDir& dir) { dir.write("project/rule.js", text); };
    };
    // The NUL case needs the s suffix on its literal: without it the text would end at the NUL and
    // the throw after it would not reach the file, so the case would prove nothing.
    const Case cases[] = {
        {"no project folder", [](const testsupport::TempDir&) {},
         "Failed to open the 'rule.js' file. Stopping execution.\n"},
        {"rule.js is a folder",
         [](const testsupport::TempDir& dir) {
             // Writing a file below rule.js makes rule.js itself a folder, which exists but cannot
             // be read as a file.
             dir.write("project/rule.js/inner", "");
         },
         "Failed to read the entire file.\n"},
        {"empty script", script(""), ""},
        {"script that runs to its end",
         script("var total = 0;\nfor (var i = 0; i < 10; i++) total += i;\n"
                "if (total !== 45) throw new Error('sum ' + total);\n"),
         ""},
        {"one global program", script("var g = 1;\nif (this.g !== 1) throw new Error('not global');\n"), ""},
        {"text after a NUL byte is not compiled", script("var a = 1;\0throw new Error('x');"s), ""},
        {"script functions are installed",
         script("console.log('start', getVariableValue('none'));\nsleep(1);\nconsole.log(typeof httpRequest);"),
         "start null\nfunction\n"},
        {"uncaught Error", script("throw new Error('x');"), "Error: Error: x\n"},
        {"uncaught non-Error value", script("throw 42;"), "Error: 42\n"},
        {"engine TypeError", script("var o = null;\no.x = 1;\n"), "Error: TypeError: ", true},
        {"syntax error", script("var = ;"), "Error: SyntaxError: ", true},
        {"error after earlier statements ran", script("var n = 1;\nn.toFixed(1);\nthrow new RangeError('late');"),
         "Error: RangeError: late\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        c.setUp(dir);
        std::string output = runIn(dir);
        if (c.prefixOnly) {
            // The second check wants the first newline to be the last character, so exactly one
            // line. Empty output would pass it, as both sides are then npos, but it fails the
            // first check.
            EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
            EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
        } else {
            EXPECT_EQ(output, c.output);
        }
    }
}

}  // namespace
