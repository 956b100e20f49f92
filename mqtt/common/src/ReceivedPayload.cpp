/*
 * Limits what a received message costs: admits() judges the size first, then plainText() or
 * entryText() copies the part the variable's type needs. Both cut through neededText(), so the two
 * payload layouts follow one rule.
 */
#include "mqttcommon/ReceivedPayload.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstring>

namespace mqttpayload {

namespace {

constexpr unsigned short kTextType = 12;

}  // namespace

std::string neededText(unsigned short type, const char* text, size_t size)
{
    // Of 600 bytes, a text variable gets all 600 and a variable of another type the first 512.
    return std::string(text, type == kTextType ? size : std::min(size, kNumberTextBytes));
}

std::string plainText(unsigned short type, const void* payload, int length)
{
    if (payload == nullptr || length <= 0)
        return {};
    const char* bytes = static_cast<const char*>(payload);
    // The payload need not end in a zero byte, so the search for one is bounded by its length.
    return neededText(type, bytes, strnlen(bytes, static_cast<size_t>(length)));
}

std::string entryText(unsigned short type, const Poco::Dynamic::Var& value)
{
    // Numbers and booleans are short in text form and need no cut.
    if (value.type() != typeid(std::string))
        return value.convert<std::string>();
    const std::string& text = value.extract<std::string>();
    return neededText(type, text.data(), text.size());
}

PayloadLimit::PayloadLimit(Kind kind, std::string task, driverframe::RepeatedReport::Print print)
    : maxBytes_(kind == Kind::PlainValue ? kMaxPlainBytes : kMaxDocumentBytes),
      what_(kind == Kind::PlainValue ? "a plain value" : "a JSON document"),
      task_(std::move(task)),
      report_(std::move(print),
              [this](unsigned count) {
                  // The function reads task_ through this, which is why the object must not be
                  // copied.
                  return task_ + ": " + std::to_string(count) + " more messages refused as too large, not reported\n";
              },
              kReportInterval)
{
}

bool PayloadLimit::admits(const mosquitto_message& message)
{
    // A negative length counts as an empty payload; converted directly, it would become a huge
    // size.
    const size_t size = message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0;
    // The limit itself is still admitted: 1048576 bytes pass as a plain value, 1048577 do not.
    if (size <= maxBytes_)
        return true;
    const std::string topic = message.topic != nullptr ? message.topic : "";
    report_.report(topic, task_ + ": message on topic '" + topic + "' refused: " + std::to_string(size) +
                              " bytes, more than the " + std::to_string(maxBytes_) + " bytes " + what_ +
                              " may have\n");
    return false;
}

}  // namespace mqttpayload
