/*
 * Builds tasks from an XML file and lets each poll its items on a thread of its own.
 * buildDriverTasks parses the whole file first, then creates each task, binds its items and enters
 * the task in the frame's map, through which removeAllTask later deletes it; the items stay in a
 * list that lives as long as the process. run starts the polling thread, and stop sets an atomic
 * flag that ends its loop and then joins it.
 */
#include "FrameTestDriver.h"

#include "platform/XMLObject.h"

#include <Poco/Exception.h>

#ifndef FRAME_TEST_DESCRIPTION
#define FRAME_TEST_DESCRIPTION "FrameTest"
#endif
#ifndef FRAME_TEST_CONFIG
#define FRAME_TEST_CONFIG "FrameTest.dri"
#endif

namespace frametest {

namespace {

class ItemImpl : public platform::XMLObject {
public:
    ItemImpl() : XMLObject("Item")
    {
        MapMember(&Variable, "Variable");
        MapMember(&Value, "Value");
    }
    std::string Variable;
    int32_t Value = 0;
};

class TaskImpl : public platform::XMLObject {
public:
    TaskImpl() : XMLObject("Task")
    {
        MapMember(&TaskID, "TaskID");
        MapMember(&Message, "Message");
        MapMember(&FailRun, "FailRun");
        MapMember(&Items, "Item");
    }
    uint32_t TaskID = 0;
    std::string Message;
    bool FailRun = false;
    std::vector<std::unique_ptr<ItemImpl>> Items;
};

class FrameTestDriverImpl : public platform::XMLObject {
public:
    FrameTestDriverImpl() : XMLObject("FrameTestDriver") { MapMember(&Tasks, "Task"); }
    std::vector<std::unique_ptr<TaskImpl>> Tasks;
};

// Items live as long as the process: variables keep callables bound to them.
std::vector<std::unique_ptr<FrameTestItem>>& allItems()
{
    static auto* items = new std::vector<std::unique_ptr<FrameTestItem>>;
    return *items;
}

}  // namespace

bool FrameTestItem::read(Poco::Dynamic::Var& value)
{
    value = reading_;
    return true;
}

bool FrameTestItem::write(const Poco::Dynamic::Var& value)
{
    written_ = value.convert<int>();
    return true;
}

void FrameTestItem::poll()
{
    unsigned short status = QUALITY_GOOD;
    setValue(reading_, status);
    // Counted after the delivery, even when an unbound item dropped the reading.
    ++polls_;
}

namespace {

std::atomic<unsigned>& deletedCount()
{
    static std::atomic<unsigned> count{0};
    return count;
}

}  // namespace

FrameTestTask::FrameTestTask(unsigned taskId, std::string message, bool failRun)
    : FrameTask(taskId), text_(std::move(message)), failRun_(failRun)
{
}

FrameTestTask::~FrameTestTask()
{
    ++deletedCount();
}

void FrameTestTask::run()
{
    // Thrown before started_ is set and before a thread is created, so started() stays false for a
    // task that has only failed.
    if (failRun_)
        throw Poco::NoThreadAvailableException("no thread for the task");
    if (thread_.joinable())
        return;
    // Cleared before the thread starts; left set by an earlier stop, it would end the new thread's
    // loop at once.
    stopping_ = false;
    started_ = true;
    thread_ = std::thread([this] { poll(); });
}

void FrameTestTask::stop()
{
    stopping_ = true;
    // A second stop finds no joinable thread and returns, as when removeAllTask follows
    // driverStop.
    if (thread_.joinable())
        thread_.join();
}

void FrameTestTask::poll()
{
    if (!text_.empty())
        message(text_.c_str());
    while (!stopping_) {
        for (FrameTestItem* item : items_)
            item->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<FrameTestTask*>& builtTasks()
{
    static auto* tasks = new std::vector<FrameTestTask*>;
    return *tasks;
}

unsigned deletedTasks()
{
    return deletedCount();
}

}  // namespace frametest

const driverframe::DriverDefinition& driverDefinition()
{
    // The fields left out keep their defaults: no init before run, no close function, tasks
    // stopped one after another.
    static const driverframe::DriverDefinition definition{FRAME_TEST_DESCRIPTION, "0.0.1", FRAME_TEST_CONFIG};
    return definition;
}

void buildDriverTasks(const std::string& path)
{
    using namespace frametest;
    FrameTestDriverImpl config;
    // A file that cannot be parsed throws here, before the first task is created.
    config.FromXMLFile(path);
    for (const auto& taskConfig : config.Tasks) {
        auto* task = new FrameTestTask(taskConfig->TaskID, taskConfig->Message, taskConfig->FailRun);
        for (const auto& itemConfig : taskConfig->Items) {
            // The list holds pointers, so the item bound below keeps its address when the list
            // grows.
            allItems().push_back(std::make_unique<FrameTestItem>(itemConfig->Value));
            FrameTestItem* item = allItems().back().get();
            driverframe::bindItem(item, itemConfig->Variable.c_str());
            task->addItem(item);
        }
        driverframe::enterTask(task);
        builtTasks().push_back(task);
    }
}
