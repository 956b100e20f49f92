// The messages the tests of both MQTT plug-ins send to show the size check
// of received messages, and the report lines they expect. The topics feed,
// by convention, a plain task 1 with the variables "label" (text, on
// "in/label"), "n" and "done" (numbers, on "in/n" and "in/done") and a JSON
// task 2 on "json/in" with the numbers "a" and "b".
#pragma once

#include "mqttcommon/ReceivedPayload.h"
#include "testsupport/MosquittoBroker.h"
#include "testsupport/ProcessMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace sizelimit {

// How long the messages may take to be handled: reading a document of the
// limit takes seconds under the sanitizers on a busy machine.
constexpr std::chrono::seconds kHandledWithin{60};

// The text "label" gets from a plain value of just the limit.
inline std::string labelAtLimit()
{
    return std::string(mqttpayload::kMaxPlainBytes, 'y');
}

// Whether `text` is labelAtLimit(); else says what it is instead (not
// all of it).
inline ::testing::AssertionResult isLabelAtLimit(const std::string& text)
{
    if (text == labelAtLimit())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "label holds " << text.size() << " bytes beginning '"
                                         << text.substr(0, 16) << "'";
}

// A plain value and a document of just the limits: "label" gets
// labelAtLimit(), "a" gets 4.
inline bool publishAtLimits(testsupport::MqttTestClient& client)
{
    return client.publish("in/label", labelAtLimit(), 1) &&
           client.publish("json/in",
                          testsupport::variableDocumentOfSize(mqttpayload::kMaxDocumentBytes,
                                                              R"({"Name":"a","Value":4})"),
                          1);
}

// One and two bytes over the limit on "in/label", one over on "in/n" (3
// and spaces) and on "json/in" (a document giving "b" 9); then 1 on
// "in/done" and a document giving "a" 5: once both are in, the messages
// before them were handled (a client's messages arrive in order).
inline bool publishOverLimits(testsupport::MqttTestClient& client)
{
    const size_t plain = mqttpayload::kMaxPlainBytes;
    return client.publish("in/label", std::string(plain + 1, 'z'), 1) &&
           client.publish("in/label", std::string(plain + 2, 'z'), 1) &&
           client.publish("in/n", "3" + std::string(plain, ' '), 1) &&
           client.publish("json/in",
                          testsupport::variableDocumentOfSize(mqttpayload::kMaxDocumentBytes + 1,
                                                              R"({"Name":"b","Value":9})"),
                          1) &&
           client.publish("in/done", "1", 1) &&
           client.publish("json/in", R"({"Variable":[{"Name":"a","Value":5}]})", 1);
}

// The lines publishOverLimits gives, each beginning with `head` and the
// task's number: one for "in/label" (the second refusal held back and
// counted when "in/n" is refused), one for "in/n", one for "json/in".
inline void expectRefusalReports(const std::string& printed, const std::string& head)
{
    const std::string plain = std::to_string(mqttpayload::kMaxPlainBytes);
    const std::string document = std::to_string(mqttpayload::kMaxDocumentBytes);
    const std::string overPlain = std::to_string(mqttpayload::kMaxPlainBytes + 1);
    for (const std::string& line :
         {head + "1: message on topic 'in/label' refused: " + overPlain + " bytes, more than the " + plain +
              " bytes a plain value may have\n",
          head + "1: 1 more messages refused as too large, not reported\n",
          head + "1: message on topic 'in/n' refused: " + overPlain + " bytes, more than the " + plain +
              " bytes a plain value may have\n",
          head + "2: message on topic 'json/in' refused: " + std::to_string(mqttpayload::kMaxDocumentBytes + 1) +
              " bytes, more than the " + document + " bytes a JSON document may have\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << "in:\n" << printed;
    EXPECT_EQ(printed.find("'in/label' refused: " + std::to_string(mqttpayload::kMaxPlainBytes + 2)),
              std::string::npos)
        << printed;
}

// The plain task's variables: name and data type.
inline std::vector<std::pair<std::string, int>> plainVariables()
{
    return {{"label", 12}, {"n", 6}, {"done", 6}};
}

// TagStore.xml with plainVariables(), each starting at 0, of variable
// kind `kind` (0 fed by a driver, 1 held by the runtime).
inline std::string plainTagStore(int kind)
{
    std::string variables;
    for (const auto& [name, type] : plainVariables())
        variables += "<Data><Identifier>" + std::to_string(kind) + "</Identifier><NameId>" + name +
                     "</NameId><Type>" + std::to_string(type) +
                     "</Type><Access>2</Access><DefaultValue>0</DefaultValue></Data>";
    return "<DataTable>" + variables + "</DataTable>";
}

// kOversizedMessageBytes on "in/label" and on "in/n" (5 and spaces), then
// 1 on "in/done".
inline bool publishOversizedPlainValues(testsupport::MqttTestClient& client)
{
    const size_t size = testsupport::kOversizedMessageBytes;
    return client.publish("in/label", std::string(size, 'x'), 1) &&
           client.publish("in/n", "5" + std::string(size - 1, ' '), 1) && client.publish("in/done", "1", 1);
}

}  // namespace sizelimit
