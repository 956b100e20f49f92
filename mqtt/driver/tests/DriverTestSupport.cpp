/*
 * Builds MQTT.dri text, reaches tag-store variables by name, and runs the driver inside the test
 * process. Text is nested from the inside out: items go into a task, tasks into driverFile, and
 * that result goes to DriverRun, which writes it to disk before the driver starts. Tests then
 * watch the effects by polling the variables or the broker's log.
 */
#include "DriverTestSupport.h"

#include "plugin_abi/DriverEntryPoints.h"

namespace mqtttest {

namespace {

// The text goes in without XML escaping, so callers must pass text free of markup characters.
std::string element(const std::string& tag, const std::string& text)
{
    return "<" + tag + ">" + text + "</" + tag + ">";
}

}  // namespace

std::string connecter(const testsupport::MosquittoBroker& broker, const std::string& extra)
{
    return "<Connecter>" + element("IP", broker.host()) + element("Port", std::to_string(broker.port())) +
           element("Keepalive", "5") + extra + "</Connecter>";
}

std::string item(const std::string& name, int type, int property, const std::string& subTopic,
                 const std::string& pubTopic, const std::string& extra)
{
    return "<MQItem>" + element("Name", name) + element("DataType", std::to_string(type)) +
           element("Property", std::to_string(property)) + element("SubTopic", subTopic) +
           element("PubTopic", pubTopic) + extra + "</MQItem>";
}

std::string jsonItem(const std::string& name, int type, const std::string& key)
{
    return "<MQItem>" + element("Name", name) + element("DataType", std::to_string(type)) + element("SubTopic", key) +
           "</MQItem>";
}

std::string plainTask(int id, const std::string& connecter, const std::string& items, const std::string& extra)
{
    return "<MQTTTask>" + element("TaskID", std::to_string(id)) + connecter + items + extra + "</MQTTTask>";
}

std::string jsonTask(int id, const std::string& connecter, const std::string& subTopic, const std::string& pubTopic,
                     const std::string& items, const std::string& extra)
{
    return "<MQTTTask_JSON>" + element("TaskID", std::to_string(id)) + connecter + element("SubTopic", subTopic) +
           element("PubTopic", pubTopic) + items + extra + "</MQTTTask_JSON>";
}

std::string driverFile(const std::string& tasks)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MQTTDriver>" + tasks + "</MQTTDriver>\n";
}

void addVariable(const std::string& name, unsigned short type)
{
    AbstractVariable* v = CreateVariable(0, type, 2, "0");
    // The pointer argument selects the tag store's overload, found through the type of v, so this
    // does not recurse. If the store refuses the variable, it is still owned here and must be
    // deleted.
    if (!addVariable(v, name.c_str()))
        delete v;
}

std::pair<Poco::Dynamic::Var, unsigned short> variable(const std::string& name)
{
    std::pair<Poco::Dynamic::Var, unsigned short> result;
    // The name must already be registered, since the pointer is dereferenced at once.
    getVariablePoint(name.c_str())->getValue(result.first, result.second);
    return result;
}

bool write(const std::string& name, const Poco::Dynamic::Var& value)
{
    return getVariablePoint(name.c_str())->writeItem(value);
}

bool waitForValue(const std::string& name, const std::string& text)
{
    return testsupport::waitFor([&] {
        auto v = variable(name);
        // The emptiness test comes before toString, because Poco throws when an empty Var is
        // converted.
        return v.second == QUALITY_GOOD && !v.first.isEmpty() && v.first.toString() == text;
    }, std::chrono::seconds(20));
}

bool waitForQuality(const std::string& name, unsigned short quality)
{
    return testsupport::waitFor([&] { return variable(name).second == quality; }, std::chrono::seconds(30));
}

bool waitForSubscription(const testsupport::MosquittoBroker& broker, const std::string& topic)
{
    // The tab and the suffix enclose the topic, so waiting for "a" is not satisfied by "a/b" or
    // "x/a". The whole log is searched, so an earlier subscription counts too.
    const std::string line = "\t" + topic + " (QoS";
    return testsupport::waitFor([&] { return broker.log().find(line) != std::string::npos; },
                                std::chrono::seconds(20));
}

DriverRun::DriverRun(const std::string& driFile)
{
    dir_.write("MQTT.dri", driFile);
    // The file must exist before this call, and the folder is passed with a trailing slash.
    // Execution follows even when this returns false; tests see the result through initialized().
    initialized_ = driverInitialize((dir_.path() + "/").c_str());
    driverExecute();
}

DriverRun::~DriverRun()
{
    // Tasks are removed after the stop, and dir_ is destroyed only after this body, so it outlives
    // both calls.
    driverStop();
    removeAllTask();
}

}  // namespace mqtttest
