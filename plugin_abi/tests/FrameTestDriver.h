// A small driver plug-in on the shared driver frame, for the tests.
//
// Its configuration file (FRAME_TEST_CONFIG, "FrameTest.dri" by default):
//
//   <FrameTestDriver>
//     <Task>
//       <TaskID>1</TaskID>
//       <Message>text sent once when the task's thread starts</Message>
//       <FailRun>false</FailRun>        <!-- true: run() throws -->
//       <Item><Variable>name</Variable><Value>42</Value></Item>
//     </Task>
//   </FrameTestDriver>
//
// A running task polls its items every 2 ms; each poll hands the item's
// value to its variable with status 1.
#pragma once

#include "plugin_abi/DriverFrame.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace frametest {

class FrameTestItem : public driverframe::FrameItem {
public:
    explicit FrameTestItem(int reading) : reading_(reading) {}

    bool read(Poco::Dynamic::Var& value) override;
    // Accepts every value and remembers it.
    bool write(const Poco::Dynamic::Var& value) override;

    void poll();
    unsigned polls() const { return polls_; }
    int written() const { return written_; }

private:
    int reading_;
    std::atomic<unsigned> polls_{0};
    std::atomic<int> written_{0};
};

class FrameTestTask : public driverframe::FrameTask {
public:
    FrameTestTask(unsigned taskId, std::string message, bool failRun);
    // Destroying a task whose thread still runs ends the process.
    ~FrameTestTask() override;

    void init() override {}
    void run() override;
    void stop() override;

    void addItem(FrameTestItem* item) { items_.push_back(item); }
    const std::vector<FrameTestItem*>& items() const { return items_; }
    bool started() const { return started_; }

private:
    void poll();

    std::string text_;
    bool failRun_;
    std::vector<FrameTestItem*> items_;  // owned by the plug-in for the life of the process
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every task the plug-in has built, in build order, including tasks the
// task map has since forgotten; deleted tasks (removeAllTask) stay listed.
std::vector<FrameTestTask*>& builtTasks();
// How many built tasks have been deleted.
unsigned deletedTasks();

}  // namespace frametest
