/*
 * Turns a variable write into an MQTT publish. The base class asks the virtual payload() for the
 * text and passes it to the publish_ callable; the two payload() versions give either the bare
 * value text or a one-entry JSON document. An item without publish_ refuses writes.
 */
#include "mqttdriver/MQTTItem.h"

#include "mqttdriver/PayloadText.h"
#include "platform/Utf8.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <climits>
#include <exception>
#include <sstream>

bool MQTTItemBase::read(Poco::Dynamic::Var&)
{
    return true;
}

bool MQTTItemBase::write(const Poco::Dynamic::Var& value)
{
    if (!publish_)
        return false;
    std::string text;
    try {
        text = payload(value);
    } catch (const std::exception&) {
        return false;  // an empty value has no text
    }
    // publish_ takes the length as an int, so a larger text is refused instead of being sent with
    // a wrapped length.
    if (text.size() > static_cast<size_t>(INT_MAX))
        return false;
    return publish_(nullptr, static_cast<int>(text.size()), text.data()) == 0;
}

MQTTItem::MQTTItem(const char* publishTopic, const char* subscribeTopic, _VAR_TYPE type)
    : MQTTItemBase(type), publishTopic_(publishTopic), subscribeTopic_(subscribeTopic)
{
}

std::string MQTTItem::payload(const Poco::Dynamic::Var& value) const
{
    return mqttdriver::valueText(value);
}

std::string MQTTItem_JSON::payload(const Poco::Dynamic::Var& value) const
{
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    entry->set("name", name_);
    // The value is stored as text, so the number 12.5 goes out as the JSON string "12.5".
    entry->set("Value", mqttdriver::valueText(value));
    Poco::JSON::Array::Ptr entries = new Poco::JSON::Array;
    entries->add(entry);
    Poco::JSON::Object document(Poco::JSON_PRESERVE_KEY_ORDER);
    document.set("Varible", entries);
    std::ostringstream out;
    document.stringify(out);
    // Text variables and names may hold bytes that are not UTF-8.
    return platform::validUtf8(out.str());
}
