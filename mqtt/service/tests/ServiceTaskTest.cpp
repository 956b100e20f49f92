// Plain and template tasks: what a scan publishes (change detection,
// quality, dead band, PublishAll, restart after a reconnect), how received
// text is converted into a variable, and template filling.
#include "MQTTServiceTask.h"
#include "MQTTServiceTaskJSON.h"
#include "ServiceTestSupport.h"

#include "tagstore/ScaledVariables.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

using namespace mqtt_service_test;
using Poco::Dynamic::Var;
using testsupport::waitFor;

namespace {

using Readings = std::vector<ScriptedVariable::Reading>;

// Starts the scan as a successful connect does and stops it once every
// reading has been scanned.
void scanAll(MQTTServiceTask_Base& task, ScriptedVariable& variable, int readings)
{
    task.connect_callback(0);
    // Waits for one read more than asked. The count tells that a value was read, not that it was
    // handled, but once the next read happens the previous scan is complete.
    ASSERT_TRUE(waitFor([&] { return variable.reads() > readings; }));
    task.stop();
}

// A plain task with one mapping, fed by a scripted variable and publishing into a recorder, so no
// broker is needed. Tests start it through connect_callback(0).
struct PlainTask {
    PlainTask(_VAR_TYPE type, Readings readings, float deadBand = 0, bool publishAll = false)
        : variable(type, std::move(readings)), task(1, 0, deadBand, "")
    {
        auto* m = new MQTTMapping("pub", "sub", type, &variable);
        // Takes the place of the real connection: what a scan would send ends up in the recorder.
        m->publish = recorder.function();
        task.addMapping(m);
        task.setPublishAll(publishAll);
    }
    // The order of these members matters. They are destroyed in reverse, so the task goes first,
    // while the variable and recorder it uses still exist.
    ScriptedVariable variable;
    PublishRecorder recorder;
    MQTTServiceTask task;
};

}  // namespace

TEST(PlainTask, PublishesChangesOfGoodValues)
{
    // Each reading is a value and its quality, where 1 is good and 0 and 2 are not. The dead band
    // is measured from the last published value: after 0, the values 0.2 and 0.4 are too close and
    // 0.6 goes out; 0.8 and 1.0 are within 0.5 of that, and 1.2 goes out. A reading of bad quality
    // is not remembered either, so the 6 seen twice as bad is still a change once it turns good.
    struct Case {
        const char* what;
        _VAR_TYPE type;
        Readings readings;
        float deadBand;
        std::vector<std::string> published;
    } cases[] = {
        {"bool once per change; an empty value is a change and reads 0",
         1, {{true, 1}, {true, 1}, {false, 1}, {false, 1}, {Var(), 1}}, 0, {"1", "0", "0"}},
        {"bad quality never; unchanged value after recovery not again",
         6, {{5, 1}, {5, 2}, {5, 1}, {6, 2}, {6, 0}, {6, 1}}, 0, {"5", "6"}},
        {"dead band 0.5, steps of 0.2: every third scan",
         11, {{0.0, 1}, {0.2, 1}, {0.4, 1}, {0.6, 1}, {0.8, 1}, {1.0, 1}, {1.2, 1}}, 0.5f, {"0", "0.6", "1.2"}},
        {"a move of exactly the dead band is not enough", 11, {{0.0, 1}, {0.5, 1}, {0.5, 1}}, 0.5f, {"0"}},
        {"negative dead band lets every change through", 11, {{1.0, 1}, {1.0, 1}, {1.25, 1}}, -1.0f, {"1", "1.25"}},
        {"string", 12, {{std::string("a"), 1}, {std::string("a"), 1}, {std::string("b c"), 1}}, 0, {"a", "b c"}},
        {"unknown type never", 13, {{1, 1}, {2, 1}}, 0, {}},
    };
    for (auto& c : cases) {
        int n = static_cast<int>(c.readings.size());
        PlainTask t(c.type, c.readings, c.deadBand);
        scanAll(t.task, t.variable, n);
        EXPECT_EQ(t.recorder.payloads(), c.published) << c.what;
    }
}

TEST(PlainTask, PublishAllPublishesEveryScanButNotBadValues)
{
    // The third reading is bad and is left out even with PublishAll, so the fourth supplies the
    // third payload.
    PlainTask t(1, {{true, 1}, {true, 1}, {true, 2}, {false, 1}}, 0, true);
    scanAll(t.task, t.variable, 4);
    auto p = t.recorder.payloads();
    // Scanning goes on until stop(), so more payloads than scripted readings may follow. Only the
    // first three are certain.
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 3), (std::vector<std::string>{"1", "1", "0"}));
}

TEST(PlainTask, ReconnectPublishesEveryGoodValueAgain)
{
    PlainTask t(6, {{42, 1}});
    scanAll(t.task, t.variable, 1);
    t.task.disconnect_callback(7);
    int seen = t.variable.reads();
    t.task.connect_callback(3);  // refused: no scan
    t.task.connect_callback(0);
    // Two reads beyond `seen` make sure that the first scan after the reconnect has been
    // completed.
    ASSERT_TRUE(waitFor([&] { return t.variable.reads() > seen + 1; }));
    t.task.stop();
    // Exactly one 42 per successful connect: the disconnect makes the task forget what it sent,
    // and the refused connect adds nothing.
    EXPECT_EQ(t.recorder.payloads(), (std::vector<std::string>{"42", "42"}));
}

TEST(PlainTask, ReceivedTextIsConvertedByDataType)
{
    // Integers are cut to the width of the type: 300 becomes 300 - 256 = 44 in eight bits, and -1
    // becomes 65535 in sixteen. 99999999999 does not fit the 32-bit type 6 and is refused. Numbers
    // may have leading blanks and trailing text, as " -5x" shows, but need digits. Text ends at
    // its first null character.
    struct Case {
        _VAR_TYPE type;
        std::string payload;
        Var expected;  // empty: nothing written
    } cases[] = {
        {1, "TRUE", true},  {1, "0", false},   {1, "yes", Var()},           {1, "", Var()},
        {3, "300", static_cast<uint8_t>(44)},  {5, "-1", static_cast<uint16_t>(65535)},
        {6, "3.9", 3},      {6, "abc", Var()}, {6, "99999999999", Var()},   {2, " -5x", static_cast<int8_t>(-5)},
        {8, "-9000000000", static_cast<int64_t>(-9000000000LL)},
        {10, "2.5", 2.5f},  {11, "1e3", 1000.0}, {12, "text", std::string("text")},
        {12, std::string("ab\0cd", 5), std::string("ab")}, {13, "1", Var()},
    };
    for (const auto& c : cases) {
        ScriptedVariable v(c.type, {});
        MQTTServiceTask task(1, 0, 0, "");
        auto* m = new MQTTMapping("", "in", c.type, &v);
        task.addMapping(m);
        // addMapping() alone does not route messages; this ties the topic to the mapping.
        task.addSubItem("in", m);
        task.message_callback(Message("in", c.payload).get());
        auto writes = v.writes();
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(writes.empty()) << c.type << " '" << c.payload << "'";
            continue;
        }
        ASSERT_EQ(writes.size(), 1u) << c.type << " '" << c.payload << "'";
        // The type is compared separately, because values of different types can give the same
        // text.
        EXPECT_EQ(writes[0].type(), c.expected.type()) << c.type << " '" << c.payload << "'";
        EXPECT_EQ(writes[0].convert<std::string>(), c.expected.convert<std::string>()) << c.payload;
    }
}

TEST(PlainTask, OnlyExactTopicsOfTheFirstMappingReceive)
{
    ScriptedVariable first(6, {}), second(6, {});
    MQTTServiceTask task(1, 0, 0, "");
    auto* a = new MQTTMapping("", "in/x", 6, &first);
    auto* b = new MQTTMapping("", "in/x", 6, &second);
    task.addMapping(a);
    task.addMapping(b);
    task.addSubItem("in/x", a);
    // The topic is already taken by `a`, so this second entry must have no effect.
    task.addSubItem("in/x", b);
    task.addSubItem("in/+", b);
    task.message_callback(Message("in/x", "1").get());
    task.message_callback(Message("in/y", "2").get());  // matched only by the wildcard
    // A null message has to be ignored, not followed.
    task.message_callback(nullptr);
    EXPECT_EQ(first.writes().size(), 1u);
    EXPECT_TRUE(second.writes().empty());
}

// A received value the variable cannot take (a scaled view whose float
// cannot hold it) is refused; its conversion error must not escape to the
// network thread the message arrives on, for plain and JSON tasks alike.
TEST(ReceivedValues, AValueTheVariableCannotTakeIsRefused)
{
    VirtualVariable raw(11, 2, 0.0);
    ScaleVariable scaled(&raw, 2, 0);
    // 1e300 is a valid double, so parsing succeeds, but it is far beyond the largest float (about
    // 3.4e38). The failure therefore comes only when the scaled variable is written.
    scaled.setScaling(0, 100, 0, 10);

    MQTTServiceTask plain(1, 0, 0, "");
    auto* m = new MQTTMapping("", "in", 11, &scaled);
    plain.addMapping(m);
    plain.addSubItem("in", m);
    EXPECT_NO_THROW(plain.message_callback(Message("in", "1e300").get()));

    MQTTServiceTask_JSON json(2, 0, 0, "", 0);
    auto* j = new MQTTMapping_JSON("s", 2, 11, &scaled);
    j->documentName = "s";
    json.addMapping(j);
    json.addNameMap("s", j);
    EXPECT_NO_THROW(json.message_callback(Message("in", R"({"Variable":[{"Name":"s","Value":1e300}]})").get()));

    Var value;
    unsigned short quality = 0;
    // Read from the variable beneath the scaling, to show that neither attempt got through.
    raw.getValue(value, quality);
    EXPECT_EQ(value.convert<double>(), 0.0);
}

// Templates find their variables by name, so these tests need the registry.
class TemplateTask : public RegistryFixture {};

TEST_F(TemplateTask, FillsNamedVariablesAndTime)
{
    addVirtual("temp", 11, "21.5");
    addVirtual("a", 6, "7");
    addVirtual("name", 12, "pump 1");
    // Registered but without a reading: the name is known, there is just no value to fill in.
    addVariable(new ScriptedVariable(6, {}), "empty");
    MQTTServiceTask_Custom task(1, 0, 0, "");

    // Dollar signs are paired from the left. In "cost $5 $temp$" the first pair encloses "5 ",
    // which names nothing, and this uses up the sign that would have opened `temp`, so the text
    // stays as it was. Placeholders without a value are likewise left in place.
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"$a$ and $a$", "7 and 7"},
        {"cost $5 $temp$", "cost $5 $temp$"},
        {"$name$=$temp$;$missing$", "pump 1=21.5;$missing$"},
        {"v=$empty$", "v=$empty$"},
        {"$a", "$a"},
    };
    for (const auto& c : cases) {
        // preparation() comes before convert(), with the same text, for each template.
        task.preparation(c.text);
        EXPECT_EQ(task.convert(c.text), c.expected) << c.text;
    }

    task.preparation("T=$temp$ at $TIME$ / $TIME$");
    std::string filled = task.convert("T=$temp$ at $TIME$ / $TIME$");
    // "T=21.5 at YYYY-MM-DDTHH:MM:SS / YYYY-MM-DDTHH:MM:SS"
    ASSERT_EQ(filled.size(), std::string("T=21.5 at ").size() + 19 + 3 + 19) << filled;
    EXPECT_EQ(filled.substr(0, 10), "T=21.5 at ");
    // The time starts at index 10, and its date part "YYYY-MM-DD" is 10 long, so the separator is
    // at index 20.
    EXPECT_EQ(filled[10 + 10], 'T');
    EXPECT_EQ(filled.find('$'), std::string::npos);
}

TEST_F(TemplateTask, PublishesEveryScanChangedOrNot)
{
    addVirtual("temp", 6, "3");
    // The dead band of 0.5 must not hold back a template task, whose value never changes here.
    MQTTServiceTask_Custom task(1, 0, 0.5f, "");
    PublishRecorder recorder;
    task.publish = recorder.function();
    task.setContext("t=$temp$");
    // A refused connect; the scan starts with the successful one after it.
    task.connect_callback(5);
    task.connect_callback(0);
    // Three texts from an unchanged variable can only come from repeated scans.
    ASSERT_TRUE(waitFor([&] { return recorder.count() >= 3; }));
    task.stop();
    auto p = recorder.payloads();
    EXPECT_EQ(p[0], "t=3");
    EXPECT_EQ(p[2], "t=3");
}
