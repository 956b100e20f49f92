/*
 * Publishes changed variables as JSON documents and applies received JSON documents to the same
 * mappings. The constructor picks one strategy and one parser by formatter number, and runTask and
 * message_callback work through that pair. Going out, a strategy reads the mappings in list order,
 * lets changed() compare each reading with the last one reported, and hands the document to
 * publishDocument. Coming in, both parsers lead to receive, which finds mappings by name. The last
 * value and quality kept in each mapping link one scan to the next until resetDeadBand clears
 * them.
 */
#include "MQTTServiceTaskJSON.h"

#include "platform/Utf8.h"
#include "tagstore/TextValue.h"

#include <mosquitto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;
using namespace mqttservice;

namespace {

const char* accessText(_Data_ACCESS access)
{
    switch (access) {
    case 0: return "R";
    case 1: return "W";
    case 2: return "RW";
    default: return "";
    }
}

const char* qualityText(unsigned short quality)
{
    switch (quality) {
    case 0: return "Uncertain";
    case 1: return "Good";
    case 2: return "Bad";
    default: return "";
    }
}

// The value as reported: 1/0 for a bool mapping, otherwise as held. A
// floating-point value that is not finite has no JSON form (the writer
// would print nan or inf and spoil the whole document): it goes as null.
Var reportedValue(const MQTTMapping_JSON& m, const Var& value)
{
    if (m.dataType == 1)
        return truth(value) ? 1 : 0;
    // The type test has to come first: extract throws when the held type is not exactly the one
    // asked for.
    if (value.type() == typeid(double) && !std::isfinite(value.extract<double>()))
        return Var();
    if (value.type() == typeid(float) && !std::isfinite(value.extract<float>()))
        return Var();
    return value;
}

}  // namespace

MQTTServiceTask_JSON::MQTTServiceTask_JSON(unsigned taskId, unsigned scanRateMs, float deadBand,
                                           std::string clientId, int customFormatter)
    : MQTTServiceTask_Base(taskId, scanRateMs, deadBand, std::move(clientId)), customFormatter_(customFormatter)
{
    if (customFormatter_ == kQmxFormatter) {
        strategy_ = [this] { QMX_Strategy(); };
        parse_ = [this](const char* text, size_t size) { QMX_Parser(text, size); };
    } else {
        strategy_ = [this] { Normal_Strategy(); };
        parse_ = [this](const char* text, size_t size) { Normal_parser(text, size); };
    }
}

MQTTServiceTask_JSON::~MQTTServiceTask_JSON()
{
    // The strategies walk mappings_, so the scan has to end before the mappings are deleted.
    stopAndWait();
    for (MQTTMapping_JSON* m : mappings_)
        delete m;
}

void MQTTServiceTask_JSON::setQMXparameter(int companyId, std::string equipmentId, int messageCatalogId)
{
    companyId_ = companyId;
    equipmentId_ = std::move(equipmentId);
    messageCatalogId_ = messageCatalogId;
    // Appends to whatever pubTopic holds, so the base topic must be set before this call, and a
    // second call would add the suffix twice.
    pubTopic += "MessageCatalogId=" + std::to_string(messageCatalogId) + "&Type=Message";
}

void MQTTServiceTask_JSON::addNameMap(std::string name, MQTTMapping_JSON* mapping)
{
    // The pointer is only borrowed here; the destructor frees what addMapping took.
    names_.emplace(std::move(name), mapping);
}

void MQTTServiceTask_JSON::connect_callback(int rc)
{
    if (rc == 0)
        resetAndStart();
}

void MQTTServiceTask_JSON::resetDeadBand()
{
    for (MQTTMapping_JSON* m : mappings_) {
        m->lastValue.clear();
        // 0xFFFF is none of the quality codes 0 to 2, so the next Normal scan sees a changed
        // quality even where the value is the same.
        m->lastQuality = 0xFFFF;
    }
}

void MQTTServiceTask_JSON::runTask()
{
    stopEvent_.reset();
    // The loop has no wait of its own; each strategy pauses at its end.
    while (!stopRequested())
        strategy_();
}

bool MQTTServiceTask_JSON::changed(const MQTTMapping_JSON& m, const Var& value, unsigned short quality,
                                   bool withQuality) const
{
    // Tested before publishAll_, so a mapping with a type outside 1 to 12 is left out even when
    // everything is to be published.
    if (m.dataType < 1 || m.dataType > 12)
        return false;
    if (publishAll_)
        return true;
    bool qualityChanged = withQuality && quality != m.lastQuality;
    if ((m.dataType == 10 || m.dataType == 11) && deadBand_ != 0) {
        double diff = 0;
        // The difference must exceed the band: with 0.5 and a last value of 20.0, 20.5 stays back
        // and 20.75 goes out. As lastValue moves only on a report, slow drift adds up until it
        // passes the band.
        return m.lastValue.isEmpty() ||
               (absDifference(m.lastValue, value, diff) && diff > static_cast<double>(deadBand_)) || qualityChanged;
    }
    return valueDiffers(value, m.lastValue) || qualityChanged;
}

void MQTTServiceTask_JSON::publishDocument(const Object& document)
{
    std::ostringstream out;
    document.stringify(out, 0);
    // Text variables and names may hold bytes that are not UTF-8.
    std::string text = platform::validUtf8(out.str());
    if (publish)
        publish(nullptr, static_cast<int>(text.size()), text.data());
}

void MQTTServiceTask_JSON::Normal_Strategy()
{
    // With publishAll_ a document goes out even if no mapping adds an entry; otherwise a scan
    // without changes publishes nothing.
    bool pending = publishAll_;
    Object document(Poco::JSON_PRESERVE_KEY_ORDER);
    if (timestamp)
        document.set("Timestamp", localTimeText());
    Array::Ptr entries = new Array;
    for (MQTTMapping_JSON* m : mappings_) {
        // A stop ends the gathering only: entries collected so far are still published below, as
        // their last values are already updated.
        if (stopRequested())
            break;
        Var value;
        unsigned short quality = 0;
        m->variable->getValue(value, quality);
        if (!changed(*m, value, quality, true))
            continue;
        Object::Ptr entry = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
        entry->set("Name", m->documentName);
        entry->set("Attribute", accessText(m->access));
        entry->set("DataType", m->getDatatypeStr());
        entry->set("Value", reportedValue(*m, value));
        entry->set("Quality", qualityText(quality));
        entries->add(entry);
        // Keeps the reading itself, not its reported form, so the next comparison works on the
        // held value.
        m->lastValue = value;
        m->lastQuality = quality;
        pending = true;
    }
    if (pending) {
        document.set("Variable", entries);
        publishDocument(document);
    }
    if (!stopRequested())
        pause();
}

void MQTTServiceTask_JSON::QMX_Strategy()
{
    bool pending = publishAll_;
    Object document(Poco::JSON_PRESERVE_KEY_ORDER);
    document.set("companyId", companyId_);
    document.set("msgTimestamp", localTimeText());
    document.set("equipmentId", equipmentId_);
    document.set("equipmentRunStatus", 1);
    for (MQTTMapping_JSON* m : mappings_) {
        if (stopRequested())
            break;
        Var value;
        unsigned short quality = 0;
        m->variable->getValue(value, quality);
        // Quality is not compared, as this layout does not carry it.
        if (!changed(*m, value, quality, false))
            continue;
        // Names are keys of one flat object: a later mapping with the same name replaces the
        // earlier value, and one named like a head field replaces that field.
        document.set(m->documentName, reportedValue(*m, value));
        m->lastValue = value;
        m->lastQuality = quality;
        pending = true;
    }
    if (pending)
        publishDocument(document);
    if (!stopRequested())
        pause();
}

void MQTTServiceTask_JSON::message_callback(const mosquitto_message* message)
{
    if (!message || message->payloadlen <= 0 || !message->payload || !limit_.admits(*message))
        return;
    // The document is read in place, up to its first zero byte.
    const char* text = static_cast<const char*>(message->payload);
    // The payload need not end in a zero byte, so payloadlen bounds the search: 10 bytes starting
    // with "{}" and a zero byte give size 2.
    parse_(text, strnlen(text, static_cast<size_t>(message->payloadlen)));
}

bool MQTTServiceTask_JSON::convertValue(const MQTTMapping_JSON& m, const Var& value, Var& converted)
{
    return m.dataType >= 1 && m.dataType <= 12 && !value.isEmpty() &&
           textToValue(m.dataType, mqttpayload::entryText(m.dataType, value), converted);
}

void MQTTServiceTask_JSON::receive(const char* text, size_t size, mqttjson::Layout layout)
{
    // Only a whole document is applied; within it the last entry of a
    // mapping whose value converts wins.
    mqttjson::StagedValues<MQTTMapping_JSON> staged;
    // An unknown name or a value that does not convert skips that entry alone; the others stay
    // staged.
    const bool whole = mqttjson::readEntries(text, size, layout, [&](const std::string& name, const Var& value) {
        auto found = names_.find(name);
        Var converted;
        if (found != names_.end() && convertValue(*found->second, value, converted))
            staged.set(found->second, std::move(converted));
    });
    if (!whole)
        return;
    auto& values = staged.values();
    // Sorts by the mapping's documentName, not the received key, comparing character by character:
    // "T10" is written before "T9".
    if (layout == mqttjson::Layout::Members)
        std::sort(values.begin(), values.end(),
                  [](const auto& a, const auto& b) { return a.first->documentName < b.first->documentName; });
    for (auto& [mapping, value] : values)
        mapping->IOwrite(value);
}

void MQTTServiceTask_JSON::Normal_parser(const char* text, size_t size)
{
    receive(text, size, mqttjson::Layout::VariableArray);
}

void MQTTServiceTask_JSON::QMX_Parser(const char* text, size_t size)
{
    // Members in ascending name order.
    receive(text, size, mqttjson::Layout::Members);
}
