// Helpers of the driver tests: MQTT.dri text, tag-store variables and a
// driver run (initialise, execute; stop and remove at the end) in a temp
// folder against a real broker.
#pragma once

#include "tagstore/TagStore.h"
#include "testsupport/MosquittoBroker.h"
#include "testsupport/Support.h"

#include <string>
#include <utility>

namespace mqtttest {

// <Connecter> for `broker` with `extra` child elements; keep-alive 5 s.
std::string connecter(const testsupport::MosquittoBroker& broker, const std::string& extra = "");
// <MQItem> elements.
std::string item(const std::string& name, int type, int property, const std::string& subTopic,
                 const std::string& pubTopic = "", const std::string& extra = "");
std::string jsonItem(const std::string& name, int type, const std::string& key);
std::string plainTask(int id, const std::string& connecter, const std::string& items, const std::string& extra = "");
std::string jsonTask(int id, const std::string& connecter, const std::string& subTopic, const std::string& pubTopic,
                     const std::string& items, const std::string& extra = "");
std::string driverFile(const std::string& tasks);

// Registers a driver-fed variable of `type` starting at 0.
void addVariable(const std::string& name, unsigned short type);
// The variable's value and quality.
std::pair<Poco::Dynamic::Var, unsigned short> variable(const std::string& name);
bool write(const std::string& name, const Poco::Dynamic::Var& value);
// Waits until the variable holds a value whose text is `text` with
// quality 1.
bool waitForValue(const std::string& name, const std::string& text);
bool waitForQuality(const std::string& name, unsigned short quality);
// Waits until the broker has logged a subscription to exactly `topic`.
bool waitForSubscription(const testsupport::MosquittoBroker& broker, const std::string& topic);

// MQTT.dri in a temp folder, given to the driver's entry points.
class DriverRun {
public:
    explicit DriverRun(const std::string& driFile);
    ~DriverRun();

    bool initialized() const { return initialized_; }
    const testsupport::TempDir& dir() const { return dir_; }

private:
    testsupport::TempDir dir_;
    bool initialized_ = false;
};

}  // namespace mqtttest
