/*
 * Implements the scan loops that publish variables and the callbacks that write received values
 * back. A successful connect starts a run on the default thread pool, and the run repeats reading,
 * publishing and pausing until a stop is requested. A disconnect only requests that stop, while
 * stop() and the destructors also wait for the run to end. The stop flag decides whether a loop
 * goes on; the stop event merely cuts a pause short. Received messages arrive through
 * message_callback, independently of the scan.
 */
#include "MQTTServiceTask.h"

#include "tagstore/TextValue.h"

#include <mosquitto.h>

#include <Poco/ThreadPool.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

using Poco::Dynamic::Var;

namespace mqttservice {

std::string localTimeText()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The caller's own buffer is filled, so tasks scanning on several threads do not share the
    // static one of localtime.
    localtime_r(&now, &local);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%T", &local);
    return std::string(text, n);
}

bool valueText(const Var& value, std::string& text)
{
    if (value.isEmpty())
        return false;
    try {
        // A failing conversion throws before the assignment, so text keeps its earlier content
        // when the result is false.
        text = value.convert<std::string>();
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool valueDiffers(const Var& a, const Var& b)
{
    if (a.isEmpty() != b.isEmpty())
        return true;
    if (a.isEmpty())
        return false;
    std::string ta, tb;
    // The results are compared as well as the texts, so a value with a text form differs from one
    // without. Two non-empty values that both fail to convert leave both strings empty and count
    // as equal.
    return valueText(a, ta) != valueText(b, tb) || ta != tb;
}

bool absDifference(const Var& a, const Var& b, double& diff)
{
    try {
        // An empty value or non-numeric text makes convert throw, which gives false and leaves
        // diff untouched.
        diff = std::fabs(a.convert<double>() - b.convert<double>());
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool truth(const Var& value)
{
    if (value.isEmpty())
        return false;
    try {
        return value.convert<bool>();
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace mqttservice

using namespace mqttservice;

ScanActivity::~ScanActivity()
{
    stop();
    wait();
}

bool ScanActivity::start()
{
    // Held over the check and the launch, so two callers cannot both start a run.
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_)
        return true;
    // Cleared before the launch, because a body that still saw the old stop request would end at
    // once.
    stopped_ = false;
    running_ = true;
    try {
        Poco::ThreadPool::defaultPool().start(*this);
    } catch (const Poco::Exception&) {
        // Restores the idle state; otherwise wait() would block forever on a run that never began.
        running_ = false;
        stopped_ = true;
        return false;
    }
    return true;
}

void ScanActivity::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits without asking the body to end, so a caller that wants it to finish must call stop()
    // first.
    done_.wait(lock, [this] { return !running_; });
}

void ScanActivity::run()
{
    body_();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    done_.notify_all();
}

// The activity calls runTask through virtual dispatch, so one base activity runs whichever scan
// loop the subclass provides.
MQTTServiceTask_Base::MQTTServiceTask_Base(unsigned taskId, unsigned scanRateMs, float deadBand, std::string clientId)
    : taskId_(taskId),
      clientId_(std::move(clientId)),
      scanRate_(scanRateMs),
      deadBand_(deadBand),
      activity_([this] { runTask(); })
{
}

MQTTServiceTask_Base::~MQTTServiceTask_Base()
{
    stopAndWait();
}

void MQTTServiceTask_Base::stopAndWait()
{
    // The flag must be set before the wake-ups, because a woken scan looks at it to decide whether
    // to leave. The scan can be waiting in two places, on the stop event or for written messages,
    // so both are signalled. Waiting for the end comes last; done first, it could block for a
    // whole scan period or until the connection had written its messages.
    activity_.stop();
    stopEvent_.set();
    if (connection_)
        connection_->wakeWaiters();
    activity_.wait();
}

void MQTTServiceTask_Base::stop()
{
    stopAndWait();
}

mqttpayload::PayloadLimit MQTTServiceTask_Base::payloadLimit(mqttpayload::PayloadLimit::Kind kind) const
{
    return {kind, "[MQTT] ERROR: task#" + std::to_string(taskId_),
            [](const std::string& line) { std::fputs(line.c_str(), stderr); }};
}

void MQTTServiceTask_Base::connect_callback(int) {}

void MQTTServiceTask_Base::disconnect_callback(int)
{
    activity_.stop();
    stopEvent_.set();
}

void MQTTServiceTask_Base::message_callback(const mosquitto_message*) {}

void MQTTServiceTask_Base::pause()
{
    // With a scan rate of 500 this lasts at most 500 ms, and a stop request ends it early.
    if (scanRate_ > 0)
        stopEvent_.tryWait(scanRate_);
    // Ticket 0 means that nothing has been published yet, so there is nothing to wait for.
    if (connection_ && lastTicket_ > 0)
        connection_->waitWritten(lastTicket_, [this] { return stopRequested(); });
}

void MQTTServiceTask_Base::waitForPreviousRun()
{
    // Polls every 10 ms and requests no stop itself, so it relies on an earlier request such as
    // the one in disconnect_callback.
    while (activity_.isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void MQTTServiceTask_Base::startActivity()
{
    if (!activity_.start())
        std::fprintf(stderr, "[MQTT] task#%u: no thread free to scan\n", taskId_);
}

void MQTTServiceTask_Base::safeStart()
{
    waitForPreviousRun();
    startActivity();
}

void MQTTServiceTask_Base::resetAndStart()
{
    // The old run also changes the last values, so they may be cleared only after it has ended and
    // before the new run reads them.
    waitForPreviousRun();
    resetDeadBand();
    startActivity();
}

void MQTTServiceTask_Base::setBroker(const char* host, int port, int keepalive)
{
    // Only a null host falls back to the local machine; an empty string is kept as it is.
    host_ = host ? host : "127.0.0.1";
    port_ = port;
    keepalive_ = keepalive;
}

void MQTTServiceTask_Base::setWill(std::string topic, std::string payload)
{
    willTopic_ = std::move(topic);
    willPayload_ = std::move(payload);
}

void MQTTServiceTask_Base::username_pw_set(const char* user, const char* password)
{
    username_ = user ? user : "";
    password_ = password ? password : "";
}

void MQTTServiceTask_Base::setSecure(std::string caFile, std::string certFile, std::string keyFile)
{
    tls_ = true;
    caFile_ = std::move(caFile);
    certFile_ = std::move(certFile);
    keyFile_ = std::move(keyFile);
}

MQTTConnKey MQTTServiceTask_Base::buildConnKey() const
{
    MQTTConnKey key;
    key.host = host_;
    key.port = port_;
    key.clientId = clientId_;
    key.username = username_;
    key.password = password_;
    key.tls = tls_;
    key.caFile = caFile_;
    key.certFile = certFile_;
    key.keyFile = keyFile_;
    key.willTopic = willTopic_;
    key.willPayload = willPayload_;
    key.keepalive = keepalive_;
    return key;
}

void MQTTServiceTask_Base::bindConnection(SharedMosqConnection* connection)
{
    connection_ = connection;
    // From here on clientId() gives the id of the bound connection instead of the configured one.
    if (connection)
        clientId_ = connection->clientId();
}

int MQTTServiceTask_Base::publishMessage(int* mid, const std::string& topic, int payloadLength, const char* payload,
                                         int qos, bool retain)
{
    uint64_t ticket = 0;
    int rc = connection_->publish(mid, topic.c_str(), payloadLength, payload, qos, retain, &ticket);
    // A refused message has no ticket to wait for, so the previous one is kept. A connection must
    // be bound before this method is called.
    if (rc == MOSQ_ERR_SUCCESS)
        lastTicket_ = ticket;
    return rc;
}


namespace {

// Writes a received value. A variable that cannot take it (a scaled or bit
// variable whose conversion fails raises Poco's exception) refuses it:
// nothing a broker delivers may end the network thread it arrives on, and
// no exception may cross the library's C callback.
bool writeReceived(AbstractVariable* variable, Var& value)
{
    try {
        return variable->writeItem(value);
    } catch (...) {
        return false;
    }
}

}  // namespace

MQTTMapping::MQTTMapping(const char* pub, const char* sub, _VAR_TYPE type, AbstractVariable* var)
    : pubTopic(pub ? pub : ""), subTopic(sub ? sub : ""), dataType(type), variable(var)
{
}

bool MQTTMapping::IOwrite(Var& value)
{
    return writeReceived(variable, value);
}

MQTTMapping_JSON::MQTTMapping_JSON(const char* n, _Data_ACCESS acc, _VAR_TYPE type, AbstractVariable* var)
    : name(n ? n : ""), dataType(type), access(acc), variable(var)
{
}

bool MQTTMapping_JSON::IOwrite(Var& value)
{
    return writeReceived(variable, value);
}

const char* MQTTMapping_JSON::getDatatypeStr() const
{
    static const char* const labels[] = {"Bool",  "Int8",  "UInt8", "Int16", "UInt16", "Int32",
                                         "UInt32", "Int64", "UInt64", "Float", "Double", "String"};
    // Type codes start at 1 and the table at 0, so code 10 reads labels[9], which is "Float".
    return dataType >= 1 && dataType <= 12 ? labels[dataType - 1] : "";
}

MQTTServiceTask::MQTTServiceTask(unsigned taskId, unsigned scanRateMs, float deadBand, std::string clientId)
    : MQTTServiceTask_Base(taskId, scanRateMs, deadBand, std::move(clientId))
{
}

MQTTServiceTask::~MQTTServiceTask()
{
    stopAndWait();
    // mappings_ owns these objects. subscriptions_ points to the same ones and must not free them
    // again.
    for (MQTTMapping* m : mappings_)
        delete m;
}

void MQTTServiceTask::addSubItem(std::string topic, MQTTMapping* mapping)
{
    subscriptions_.emplace(std::move(topic), mapping);
}

void MQTTServiceTask::connect_callback(int rc)
{
    // A refused connection reports a non-zero result and starts no scan.
    if (rc == 0)
        resetAndStart();
}

void MQTTServiceTask::resetDeadBand()
{
    for (MQTTMapping* m : mappings_)
        m->lastValue.clear();
}

bool MQTTServiceTask::shouldPublish(const MQTTMapping& m, const Var& value, unsigned short quality) const
{
    // Tested before publishAll_, so a reading without good quality is held back even when
    // everything is to be published. The last value stays as it was, and later readings are
    // compared with the last one published.
    if (quality != QUALITY_GOOD)
        return false;
    // Types other than Float and Double have no dead band; a changed text form is enough.
    if (m.dataType >= 1 && m.dataType <= 12 && m.dataType != 10 && m.dataType != 11)
        return publishAll_ || valueDiffers(value, m.lastValue);
    if (m.dataType == 10 || m.dataType == 11) {
        if (publishAll_)
            return true;
        if (!valueDiffers(value, m.lastValue))
            return false;
        double diff = 0;
        // The first reading passes without a dead band test, and so does any change when the band
        // is 0. Otherwise the difference must exceed the band: with 0.5 and a last value of 10,
        // 10.5 is held back and 10.75 is published. Since the last value moves only on publishing,
        // a slow drift adds up until it passes the band.
        return deadBand_ == 0 || m.lastValue.isEmpty() ||
               (absDifference(m.lastValue, value, diff) && diff > static_cast<double>(deadBand_));
    }
    return false;
}

void MQTTServiceTask::runTask()
{
    // Removes a signal left over from an earlier stop, which would cut the first pause short. A
    // stop requested just before this line is not lost, because its flag stays set and is tested
    // before pausing.
    stopEvent_.reset();
    while (true) {
        for (MQTTMapping* m : mappings_) {
            // Tested before each mapping so that a long list does not delay a stop.
            if (stopRequested()) {
                resetDeadBand();
                return;
            }
            if (!m->publish)
                continue;
            Var value;
            unsigned short quality = 0;
            m->variable->getValue(value, quality);
            if (!shouldPublish(*m, value, quality))
                continue;
            std::string payload;
            // Bool values are sent as 1 or 0 whatever their own text form. For other types, a
            // value without a text form gives a payload of length 0.
            if (m->dataType == 1)
                payload = truth(value) ? "1" : "0";
            else
                valueText(value, payload);
            m->publish(nullptr, static_cast<int>(payload.size()), payload.data());
            m->lastValue = value;
        }
        if (stopRequested()) {
            resetDeadBand();
            return;
        }
        pause();
    }
}

namespace {

// A received plain payload for a bool variable: true/1, false/0, any case.
bool boolWord(std::string text, Var& value)
{
    // Changes only A to Z in a private copy, so "TRUE" matches "true". Other words such as "yes"
    // are refused and leave value untouched.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (text == "true" || text == "1")
        value = true;
    else if (text == "false" || text == "0")
        value = false;
    else
        return false;
    return true;
}

}  // namespace

void MQTTServiceTask::message_callback(const mosquitto_message* message)
{
    if (!message || !message->topic || message->payloadlen <= 0 || !message->payload)
        return;
    // The lookup compares the whole topic string, and topics this task has not entered are
    // ignored.
    auto found = subscriptions_.find(message->topic);
    if (found == subscriptions_.end())
        return;
    // Checked after the lookup, so the limit is applied only to messages meant for this task and
    // before their payload is copied.
    if (!limit_.admits(*message))
        return;
    MQTTMapping* m = found->second;
    const std::string text = mqttpayload::plainText(m->dataType, message->payload, message->payloadlen);
    Var value;
    // Type codes outside 1 to 12 fail both branches, so nothing is written for them.
    bool ok = m->dataType == 1 ? boolWord(text, value)
                               : (m->dataType >= 2 && m->dataType <= 12 && textToValue(m->dataType, text, value));
    if (ok)
        m->IOwrite(value);
}

MQTTServiceTask_Custom::MQTTServiceTask_Custom(unsigned taskId, unsigned scanRateMs, float deadBand,
                                               std::string clientId)
    : MQTTServiceTask_Base(taskId, scanRateMs, deadBand, std::move(clientId))
{
}

MQTTServiceTask_Custom::~MQTTServiceTask_Custom()
{
    stopAndWait();
}

void MQTTServiceTask_Custom::connect_callback(int rc)
{
    // safeStart is enough here, because this task keeps no last values and sends its whole text at
    // every scan.
    if (rc == 0)
        safeStart();
}

void MQTTServiceTask_Custom::preparation(std::string text)
{
    variables_.clear();
    size_t open = text.find('$');
    // In "T=$temp$" open is 2 and close is 7, so the name is the 4 characters from position 3, and
    // the search goes on at 8. A $ without a partner ends the search. Names unknown to the tag
    // store are left out, and a name used twice is entered twice.
    while (open != std::string::npos) {
        size_t close = text.find('$', open + 1);
        if (close == std::string::npos)
            break;
        std::string name = text.substr(open + 1, close - open - 1);
        if (AbstractVariable* v = getVariablePoint(name.c_str()))
            variables_.emplace_back(name, v);
        open = text.find('$', close + 1);
    }
}

std::string MQTTServiceTask_Custom::convert(std::string text)
{
    for (const auto& [name, variable] : variables_) {
        Var value;
        unsigned short quality = 0;
        variable->getValue(value, quality);
        std::string valueString;
        // The placeholder stays visible in the published text when its variable has no text form.
        if (!valueText(value, valueString))
            continue;
        std::string placeholder = "$" + name + "$";
        // Each entry replaces one occurrence. A repeated name is therefore filled by its repeated
        // entries, the first entry taking the first placeholder and the next entry the one after
        // it.
        size_t at = text.find(placeholder);
        if (at != std::string::npos)
            text.replace(at, placeholder.size(), valueString);
    }
    static const std::string timeTag = "$TIME$";
    // Read once, so all time tags in one message show the same second.
    std::string now = localTimeText();
    for (size_t at = text.find(timeTag); at != std::string::npos; at = text.find(timeTag, at + 1))
        text.replace(at, timeTag.size(), now);
    return text;
}

void MQTTServiceTask_Custom::runTask()
{
    stopEvent_.reset();
    // Variables are looked up once per run, not at every scan. convert works on a copy, so
    // context_ keeps its placeholders for the next scan.
    preparation(context_);
    while (!stopRequested()) {
        std::string payload = convert(context_);
        if (publish)
            publish(nullptr, static_cast<int>(payload.size()), payload.data());
        // Skips the pause when a stop came in during publishing, so the run ends without waiting
        // for written messages.
        if (!stopRequested())
            pause();
    }
}
