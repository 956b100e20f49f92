#include "plugin_abi/DriverFrame.h"

#include "platform/XMLObject.h"

#include <iostream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

using Poco::Dynamic::Var;

namespace {

// Plug-in statics: built on first use, kept until the process ends (tasks
// may still run while the process exits, so they are never destroyed).
std::unordered_map<unsigned, driverframe::FrameTask*>& taskMap()
{
    static auto* map = new std::unordered_map<unsigned, driverframe::FrameTask*>;
    return *map;
}

// Tasks a later task of the same TaskID replaced in the map. They never
// run; their items may stay bound to variables, so they are kept until
// removeAllTask deletes them with the others.
std::vector<driverframe::FrameTask*>& replacedTasks()
{
    static auto* tasks = new std::vector<driverframe::FrameTask*>;
    return *tasks;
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

// Runs one operation of a task. An exception it throws (e.g. no free
// thread in the pool) is printed and goes no further: it must not cross the
// plug-in boundary, and the other tasks still get their turn.
void guardedTaskCall(driverframe::FrameTask* task, void (AbstractTask::*operation)(), const char* name)
{
    try {
        (task->*operation)();
    } catch (const std::exception& e) {
        std::cerr << description() << " task " << task->taskId() << " " << name << " failed: " << e.what()
                  << std::endl;
    }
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
    deliver(value, status);
}

void FrameItem::deliver(Var& value, unsigned short& status)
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
    FrameTask*& entry = taskMap()[task->taskId()];
    if (entry != nullptr && entry != task)
        replacedTasks().push_back(entry);
    entry = task;
    MessageSink sink = messge;
    const char* text = description().c_str();
    unsigned id = task->taskId();
    task->setMessageFunction([sink, text, id](const char* message) {
        if (sink)
            sink(text, id, message);
    });
}

}  // namespace driverframe

// messge and registerMessage: PluginMessage.cpp.
void nullMessage(const char*, unsigned, const char*) {}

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
    } catch (const std::exception& e) {
        // Anything else stops here too: no exception crosses the boundary.
        std::cerr << description() << " initialisation failed: " << e.what() << std::endl;
        return false;
    }
    return true;
}

void driverExecute()
{
    const bool initFirst = driverDefinition().initOnExecute;
    for (auto& entry : taskMap()) {
        if (initFirst)
            guardedTaskCall(entry.second, &AbstractTask::init, "init");
        guardedTaskCall(entry.second, &AbstractTask::run, "run");
    }
}

void driverStop()
{
    if (!driverDefinition().stopSideBySide) {
        for (auto& entry : taskMap())
            guardedTaskCall(entry.second, &AbstractTask::stop, "stop");
        return;
    }
    std::vector<std::thread> stops;
    for (auto& entry : taskMap()) {
        driverframe::FrameTask* task = entry.second;
        try {
            stops.emplace_back([task] { guardedTaskCall(task, &AbstractTask::stop, "stop"); });
        } catch (const std::system_error&) {
            // No thread to be had: this one stops here and now.
            guardedTaskCall(task, &AbstractTask::stop, "stop");
        }
    }
    for (std::thread& stop : stops)
        stop.join();
}

void driverClose()
{
    if (driverDefinition().close)
        driverDefinition().close();
}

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
        guardedTaskCall(entry.second, &AbstractTask::stop, "stop");
        delete entry.second;
    }
    taskMap().clear();
    for (driverframe::FrameTask* task : replacedTasks())
        delete task;
    replacedTasks().clear();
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
