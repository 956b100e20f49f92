// JSON task: the Normal and QMX documents a scan publishes (members, order,
// change rules by value, quality and dead band), the QMX topic, and the
// documents it applies to variables, bad ones included.
#include "MQTTServiceTaskJSON.h"
#include "ServiceTestSupport.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

using namespace mqtt_service_test;
using Poco::Dynamic::Var;
using testsupport::waitFor;

namespace {

using Readings = std::vector<ScriptedVariable::Reading>;

// A JSON task over scripted variables; run() scans until every variable
// has handed out all its readings and returns the published documents.
class JsonTask {
public:
    // Formatter 0 gives the Normal layout and 101 the QMX one, so a test picks the layout here and
    // keeps the rest of the fixture the same.
    explicit JsonTask(int formatter = 0, float deadBand = 0, bool publishAll = false)
        : task(1, 0, deadBand, "", formatter)
    {
        // Documents go to the recorder instead of a broker, which lets the tests compare whole
        // payloads in order.
        task.publish = recorder.function();
        task.setPublishAll(publishAll);
    }

    // The default access 2 shows up as "RW" in Normal entries; 0 gives "R" and 1 gives "W". The
    // returned pointer stays valid when more variables are added, because the vector moves the
    // owning pointers and not the variables.
    ScriptedVariable* add(const std::string& alias, _VAR_TYPE type, Readings readings, _Data_ACCESS access = 2)
    {
        variables.push_back(std::make_unique<ScriptedVariable>(type, std::move(readings), access));
        ScriptedVariable* v = variables.back().get();
        auto* m = new MQTTMapping_JSON(alias.c_str(), access, type, v);
        m->documentName = alias;
        task.addMapping(m);
        // Scans publish through the mapping added above, while received documents find their
        // variable through this name map, so both registrations are needed.
        task.addNameMap(alias, m);
        return v;
    }

    // Waits for one read more than the scans asked for: run(4) returns after each variable has
    // been read a fifth time, because only then is the fourth scan surely complete. An additional
    // scan may therefore have published as well, which matters with publishAll.
    std::vector<std::string> run(int scans)
    {
        task.connect_callback(0);
        EXPECT_TRUE(waitFor([&] {
            for (auto& v : variables)
                if (v->reads() <= scans)
                    return false;
            return true;
        }));
        task.stop();
        return recorder.payloads();
    }

    // Hands the payload straight to the message callback without connecting first; callers check
    // the writes as soon as it returns.
    void receive(const std::string& payload) { task.message_callback(Message("any/topic", payload).get()); }

    std::vector<std::unique_ptr<ScriptedVariable>> variables;  // outlive the task
    PublishRecorder recorder;
    // Declared last so that it is destroyed first, while the recorder and the variables it uses
    // still exist.
    MQTTServiceTask_JSON task;
};

// The value is inserted as raw JSON, so callers add the quotes and escapes of a string value
// themselves.
std::string entry(const std::string& name, const std::string& type, const std::string& value,
                  const std::string& quality = "Good", const std::string& attribute = "RW")
{
    return "{\"Name\":\"" + name + "\",\"Attribute\":\"" + attribute + "\",\"DataType\":\"" + type +
           "\",\"Value\":" + value + ",\"Quality\":\"" + quality + "\"}";
}

std::string normal(const std::vector<std::string>& entries)
{
    std::string s = "{\"Variable\":[";
    for (size_t i = 0; i < entries.size(); ++i)
        s += (i ? "," : "") + entries[i];
    return s + "]}";
}

}  // namespace

// Scan 1 reports both variables, scan 2 only the pump's change from 1 to 0, and scans 3 and 4
// publish nothing. Bool values appear as 1 and 0, not as true and false.
TEST(JsonTask, NormalLayoutReportsChangedEntriesOnly)
{
    JsonTask t;
    t.add("tank1", 10, {{23.5f, 1}});
    t.add("pump", 1, {{true, 1}, {false, 1}, {false, 1}, {false, 1}}, 0);
    auto docs = t.run(4);
    EXPECT_EQ(docs, (std::vector<std::string>{
                        normal({entry("tank1", "Float", "23.5"), entry("pump", "Bool", "1", "Good", "R")}),
                        normal({entry("pump", "Bool", "0", "Good", "R")}),
                    }));
}

// JSON has no NaN or infinity, so these become null but keep their quality "Good"; the empty value
// comes with quality 0, which is written as "Uncertain".
TEST(JsonTask, ValuesWithoutJsonFormAreNull)
{
    JsonTask t;
    t.add("empty", 6, {{Poco::Dynamic::Var(), 0}});
    t.add("nan", 11, {{std::nan(""), 1}});
    t.add("inf", 10, {{-HUGE_VALF, 1}});
    EXPECT_EQ(t.run(1), (std::vector<std::string>{normal({entry("empty", "Int32", "null", "Uncertain"),
                                                          entry("nan", "Double", "null"),
                                                          entry("inf", "Float", "null")})}));
}

// The value stays 7 while the quality goes 1, 2, 0, 0. Normal entries carry the quality, so three
// documents result; a QMX document has no quality member, so only the first scan publishes.
TEST(JsonTask, QualityCountsInNormalLayoutOnly)
{
    Readings readings{{7, 1}, {7, 2}, {7, 0}, {7, 0}};
    JsonTask plain;
    plain.add("v", 6, readings, 1);
    EXPECT_EQ(plain.run(4), (std::vector<std::string>{normal({entry("v", "Int32", "7", "Good", "W")}),
                                                       normal({entry("v", "Int32", "7", "Bad", "W")}),
                                                       normal({entry("v", "Int32", "7", "Uncertain", "W")})}));
    JsonTask qmx(101);
    qmx.add("v", 6, readings);
    EXPECT_EQ(qmx.run(4).size(), 1u);
}

// With a band of 0.5 the readings 0.2, 0.4 and 0.5 are held back against the reported 0, so a
// difference equal to the band is not enough. 0.6 passes and becomes the new reference. The
// quality change is then reported at an unchanged value, and 0.7 is only 0.1 away from 0.6.
TEST(JsonTask, DeadBandComparesWithLastReportedValue)
{
    JsonTask t(0, 0.5f);
    t.add("f", 11, {{0.0, 1}, {0.2, 1}, {0.4, 1}, {0.5, 1}, {0.6, 1}, {0.6, 2}, {0.7, 2}});
    EXPECT_EQ(t.run(7), (std::vector<std::string>{normal({entry("f", "Double", "0")}),
                                                   normal({entry("f", "Double", "0.6")}),
                                                   normal({entry("f", "Double", "0.6", "Bad")})}));
}

TEST(JsonTask, TimestampAndPublishAll)
{
    JsonTask t(0, 0, true);
    t.task.timestamp = true;
    t.add("s", 12, {{std::string("a\"b"), 1}});
    // Type 13 has no entry in the expected documents: such a mapping is left out and the others
    // are still published.
    t.add("unknown type", 13, {{1, 1}});
    auto docs = t.run(2);
    // The first two scans are complete (a scan cut short by the stop may
    // publish fewer entries).
    ASSERT_GE(docs.size(), 2u);
    for (const auto& doc : {docs[0], docs[1]}) {
        // {"Timestamp":"YYYY-MM-DDTHH:MM:SS","Variable":[...]}
        const std::string head = "{\"Timestamp\":\"";
        ASSERT_EQ(doc.substr(0, head.size()), head) << doc;
        // The 20 skipped characters are the 19 of the timestamp and its closing quote.
        EXPECT_EQ(doc.substr(head.size() + 20), ",\"Variable\":[" + entry("s", "String", "\"a\\\"b\"") + "]}") << doc;
    }

    JsonTask empty(0, 0, true);
    // This variable gets no mapping, so the task does not read it and run() would wait in vain;
    // the test counts published documents instead.
    empty.variables.push_back(std::make_unique<ScriptedVariable>(6, Readings{}));
    empty.task.connect_callback(0);
    ASSERT_TRUE(waitFor([&] { return empty.recorder.count() >= 2; }));
    empty.task.stop();
    EXPECT_EQ(empty.recorder.payloads()[0], "{\"Variable\":[]}");
}

TEST(JsonTask, QmxLayoutAndTopic)
{
    JsonTask t(101);
    t.task.pubTopic = "plant/";
    // The topic must be set before this call, which appends the catalog id to it.
    t.task.setQMXparameter(42, "EQ-1", 7);
    EXPECT_EQ(t.task.pubTopic, "plant/MessageCatalogId=7&Type=Message");
    t.add("level", 4, {{int16_t(-3), 1}, {int16_t(-3), 1}});
    t.add("run", 1, {{true, 1}, {true, 1}});
    // A second mapping with the same alias replaces the first one's value in the published
    // document, so "level" appears once, as "later".
    t.add("level", 12, {{std::string("later"), 1}, {std::string("later"), 1}});
    auto docs = t.run(2);
    ASSERT_EQ(docs.size(), 1u);
    const std::string& d = docs[0];
    const std::string head = "{\"companyId\":42,\"msgTimestamp\":\"";
    ASSERT_EQ(d.substr(0, head.size()), head) << d;
    EXPECT_EQ(d.substr(head.size() + 20), ",\"equipmentId\":\"EQ-1\",\"equipmentRunStatus\":1,\"level\":\"later\",\"run\":1}") << d;
}

TEST(JsonTask, NormalParserWritesKnownConvertibleEntries)
{
    JsonTask t;
    ScriptedVariable* tank = t.add("tank1", 4, {});
    ScriptedVariable* pump = t.add("pump", 1, {});
    ScriptedVariable* text = t.add("text", 12, {});
    ScriptedVariable* odd = t.add("odd", 13, {});
    t.receive(R"({"Variable":[{"Name":"tank1","Value":"12"},{"Name":"nobody","Value":1},{"Name":"pump","Value":true}]})");
    // A bool does not take the number 2, so pump keeps its single write; a text variable takes 3.5
    // as "3.5".
    t.receive(R"({"Variable":[{"Name":"pump","Value":2},{"Name":"text","Value":3.5},{"Name":"odd","Value":1}]})");
    // The unusable entries are skipped one by one: the last entry is still applied after them.
    t.receive(R"({"Variable":[{"Name":"tank1","Value":"x"},{"Name":"tank1"},{"Name":"tank1","Value":null},7,
                 {"Value":3},{"Name":"tank1","Value":70000}]})");
    ASSERT_EQ(tank->writes().size(), 2u);
    EXPECT_EQ(tank->writes()[0].type(), typeid(int16_t));
    EXPECT_EQ(tank->writes()[0].convert<int>(), 12);
    EXPECT_EQ(tank->writes()[1].convert<int>(), 4464);  // low 16 bits of 70000
    ASSERT_EQ(pump->writes().size(), 1u);
    EXPECT_EQ(pump->writes()[0], true);
    ASSERT_EQ(text->writes().size(), 1u);
    EXPECT_EQ(text->writes()[0].convert<std::string>(), "3.5");
    EXPECT_TRUE(odd->writes().empty());
}

TEST(JsonTask, BadDocumentsChangeNothing)
{
    JsonTask normalTask;
    ScriptedVariable* a = normalTask.add("a", 6, {});
    JsonTask qmxTask(101);
    ScriptedVariable* b = qmxTask.add("a", 6, {});
    // 100000 open brackets test the parser's handling of extreme nesting.
    std::string deep(100000, '[');
    std::string huge = "{\"Variable\":[" ;
    for (int i = 0; i < 20000; ++i)
        huge += "{\"Name\":\"n" + std::to_string(i) + "\",\"Value\":" + std::to_string(i) + "},";
    // This last entry closes the list after the loop's trailing comma, so the document is valid
    // JSON, but none of its 20001 names is known.
    huge += "{\"Name\":\"x\",\"Value\":1}]}";
    // The last two short documents do name the variable "a" in the QMX layout, but an array or an
    // object is no value to write.
    for (const std::string& doc : {std::string("[1,2]"), std::string("5"), std::string("{\"Variable\":"),
                                   std::string("{\"Variable\":5}"), std::string("not json"), std::string(""),
                                   std::string("{\"a\":[1]}"), std::string("{\"a\":{\"x\":1}}"), deep, huge}) {
        normalTask.receive(doc);
        qmxTask.receive(doc);
    }
    EXPECT_TRUE(a->writes().empty());
    EXPECT_TRUE(b->writes().empty());
}

// With a duplicate alias the first mapping receives the value, whereas publishing takes the last
// one. The text "-1" wraps to 65535 in the unsigned 16-bit type.
TEST(JsonTask, QmxParserAppliesMembersByName)
{
    JsonTask t(101);
    ScriptedVariable* first = t.add("level", 5, {});
    ScriptedVariable* second = t.add("level", 5, {});
    ScriptedVariable* flag = t.add("flag", 1, {});
    t.receive(R"({"companyId":3,"level":"-1","flag":0,"other":1,"x":null})");
    ASSERT_EQ(first->writes().size(), 1u);
    EXPECT_EQ(first->writes()[0].convert<int>(), 65535);
    EXPECT_TRUE(second->writes().empty());
    ASSERT_EQ(flag->writes().size(), 1u);
    EXPECT_EQ(flag->writes()[0], false);
}

// A text variable holding bytes that are not UTF-8 still gives documents
// a strict JSON parser takes, in both layouts.
TEST(JsonTask, DocumentsStayValidJsonWithInvalidUtf8Text)
{
    for (int formatter : {0, MQTTServiceTask_JSON::kQmxFormatter}) {
        JsonTask t(formatter);
        // The alias ends in an incomplete UTF-8 sequence too, because in the QMX layout it becomes
        // a member name.
        t.add("t\xC3", 12, {{std::string("ok\xFF\xFE"), 1}, {std::string("ok\xFF\xFE"), 1}});
        auto docs = t.run(2);
        ASSERT_FALSE(docs.empty());
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(docs[0])) << docs[0];
        // Each bad byte turns into one U+FFFD, so \xFF\xFE gives two and the alias one. A missing
        // member would read as null here and fail the comparison below.
        const nlohmann::json& value =
            formatter == 0 ? parsed["Variable"][0]["Value"] : parsed["t\xEF\xBF\xBD"];
        EXPECT_EQ(value, "ok\xEF\xBF\xBD\xEF\xBF\xBD") << docs[0];
    }
}
