#include "plugin_abi/DriverFrame.h"

#include "platform/XMLObject.h"

#include <unordered_map>

using Poco::Dynamic::Var;

namespace {

// Plug-in statics: built on first use, kept until the process ends (tasks
// may still run while the process exits, so they are never destroyed).
std::unordered_map<unsigned, driverframe::FrameTask*>& taskMap()
{
    static auto* map = new std::unordered_map<unsigned, driverframe::FrameTask*>;
    return *map;
}

const std::string& description()
{
    static const auto* text = new std::string(driverDefinition().description);
    return *text;
}

const std::string& version()
{
    static const auto* text = new std::string(driverDefinition().version);
    return *text;
}

}  // namespace

namespace driverframe {

void FrameTask::message(const char* text)
{
    if (messageFunction_)
        messageFunction_(text);
}

void FrameItem::setValue(Var value, unsigned short& status)
{
    if (setBinding_)
        setBinding_(value, status);
}

void FrameItem::getValue(Var& value, unsigned short& status)
{
    if (getBinding_)
        getBinding_(value, status);
}

void FrameItem::adpaterDataEvent(DataEvent* event)
{
    setBinding_ = [event](Var& v, unsigned short& s) { event->setValue(v, s); };
    getBinding_ = [event](Var& v, unsigned short& s) { event->getValue(v, s); };
}

bool bindItem(AbstractItem* item, const char* variableName)
{
    AbstractVariable* variable = getVariablePoint(variableName);
    if (variable == nullptr)
        return false;
    variable->adpaterIOEvent(item);
    item->adpaterDataEvent(variable);
    return true;
}

void enterTask(FrameTask* task)
{
    taskMap()[task->taskId()] = task;
    MessageSink sink = messge;
    const char* text = description().c_str();
    unsigned id = task->taskId();
    task->setMessageFunction([sink, text, id](const char* message) {
        if (sink)
            sink(text, id, message);
    });
}

}  // namespace driverframe

MessageSink messge;

void nullMessage(const char*, unsigned, const char*) {}

void registerMessage(MessageSink sink)
{
    messge = std::move(sink);
}

extern "C" {

bool driverInitialize(const char* dir)
{
    if (!messge)
        messge = nullMessage;
    taskMap().clear();
    try {
        buildDriverTasks(std::string(dir) + driverDefinition().configFile);
    } catch (const platform::GException&) {
        return false;
    }
    return true;
}

void driverExecute()
{
    for (auto& entry : taskMap())
        entry.second->run();
}

void driverStop()
{
    for (auto& entry : taskMap())
        entry.second->stop();
}

void driverClose() {}

void getAllTask(std::vector<AbstractTask*>& tasks)
{
    for (auto& entry : taskMap())
        tasks.push_back(entry.second);
}

unsigned getTaskCount()
{
    return static_cast<unsigned>(taskMap().size());
}

AbstractTask* getTask(unsigned id)
{
    auto it = taskMap().find(id);
    return it == taskMap().end() ? nullptr : it->second;
}

void removeAllTask()
{
    for (auto& entry : taskMap()) {
        entry.second->stop();
        delete entry.second;
    }
    taskMap().clear();
}

const char* getDriverDescription()
{
    return description().c_str();
}

const char* getDriverVersion()
{
    return version().c_str();
}

void getTALVIKLibrary() {}

}  // extern "C"
