// jsMakeCron, jsCronNext and the Cron class in a heap of this process.
#include "CronHandleMisuse.h"
#include "ScriptHeap.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class CronFunctions : public ::testing::Test {
protected:
    void SetUp() override { inZone("UTC"); }
    void TearDown() override { inZone("UTC"); }
    static void inZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

    std::string caught(const std::string& code)
    {
        return heap.eval("try { " + code + "; 'no error' } catch (e) { e.name + ': ' + e.message }");
    }

    TestHeap heap;
};

TEST_F(CronFunctions, NextTimeInMilliseconds)
{
    heap.eval("var minute = jsMakeCron('0 * * * * *');");
    EXPECT_EQ(heap.eval("jsCronNext(minute, Date.UTC(2026, 0, 1, 12, 0, 0, 500)) === Date.UTC(2026, 0, 1, 12, 1, 0)"),
              "true");
    EXPECT_EQ(heap.eval("jsCronNext(minute, Date.UTC(2026, 0, 1, 12, 0, 30)) === Date.UTC(2026, 0, 1, 12, 1, 0)"),
              "true");
    EXPECT_EQ(heap.eval("jsCronNext(minute, -500)"), "60000");  // toward zero: second 0, which matches itself
    EXPECT_EQ(heap.eval("jsCronNext(jsMakeCron('0 0 0 30 2 *'), 0)"), "-1000");

    // Local time: in a zone 5:30 ahead of UTC the next whole hour is at :30 UTC.
    inZone("Asia/Kolkata");
    EXPECT_EQ(heap.eval("jsCronNext(jsMakeCron('0 0 * * * *'), Date.UTC(2026, 0, 1, 12, 0, 0)) === "
                        "Date.UTC(2026, 0, 1, 12, 30, 0)"),
              "true");
}

TEST_F(CronFunctions, CronClass)
{
    EXPECT_EQ(heap.eval("var c = new Cron(); JSON.stringify(c)"), "{\"cron_ptr\":null}");
    EXPECT_EQ(caught("c.cron_next(0)"), "TypeError: cron_next: arg 0 must be cron object");
    EXPECT_EQ(heap.eval("c.make_cron('*/10 * * * * *'); c.cron_next(Date.UTC(2026, 0, 1, 0, 0, 1))"),
              "1767225610000");
    // A new expression replaces the old handle, which is finalized.
    EXPECT_EQ(heap.eval("c.make_cron('0 0 * * * *'); c.cron_next(Date.UTC(2026, 0, 1, 0, 0, 1))"), "1767229200000");
    // The native pointer is invisible to the script.
    EXPECT_EQ(heap.eval("Object.getOwnPropertyNames(c.cron_ptr).length + ' ' + JSON.stringify(c.cron_ptr)"), "0 {}");
    EXPECT_EQ(heap.eval("for (var i = 0; i < 1000; i++) jsMakeCron('* * * * * *'); 'done'"), "done");
}

// Copies the hidden cron pointer of argument 0 onto argument 1, as a
// careless native could.
duk_ret_t copyHandle(duk_context* ctx)
{
    duk_get_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("cron_ptr"));
    duk_put_prop_string(ctx, 1, DUK_HIDDEN_SYMBOL("cron_ptr"));
    return 0;
}

// Each case in a heap of its own, destroyed at the end of the case; under
// the sanitizers a handle used or released twice ends the test.
TEST_F(CronFunctions, HandleMisuse)
{
    for (const cronmisuse::Case& c : cronmisuse::kCases) {
        SCOPED_TRACE(c.name);
        TestHeap misused;
        duk_push_c_function(misused.context(), copyHandle, 2);
        duk_put_global_string(misused.context(), "copyHandle");
        EXPECT_EQ(misused.eval(std::string("try { (function () { ") + c.body +
                               " })() } catch (e) { e.name + ': ' + e.message }"),
                  c.expected);
    }
}

TEST_F(CronFunctions, Errors)
{
    EXPECT_EQ(caught("jsMakeCron('0 * * * *')"),
              "TypeError: bad cron expr '0 * * * *': cron expression must have six fields");
    EXPECT_EQ(caught("jsMakeCron(5)").rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(caught("jsCronNext(5, 0)"), "TypeError: cron_next: arg 0 must be cron object");
    EXPECT_EQ(caught("jsCronNext(null, 0)"), "TypeError: cron_next: arg 0 must be cron object");
    EXPECT_EQ(caught("jsCronNext({}, 0)"), "TypeError: cron_next: invalid cron object");
    EXPECT_EQ(caught("jsCronNext({cron_ptr: 1}, 0)"), "TypeError: cron_next: invalid cron object");
    EXPECT_EQ(caught("jsCronNext(jsMakeCron('* * * * * *'), '0')").rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(caught("jsCronNext(jsMakeCron('* * * * * *'), Infinity)"), "Error: cron_next failed: time out of range");
}

}  // namespace
