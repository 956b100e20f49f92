// The shared driver frame, exercised through a small driver built on it
// (FrameTestDriver): task map, message sink and item binding.
#include "FrameTestDriver.h"

#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

using frametest::builtTasks;
using frametest::deletedTasks;
using frametest::FrameTestTask;

namespace {

// Records what a message sink receives, from any thread.
class SinkRecorder {
public:
    using Call = std::tuple<std::string, unsigned, std::string>;

    // The callable holds a bare pointer to this recorder, and messge and the tasks entered keep
    // copies of it after the test body ends, so a test has to stop its tasks before the recorder
    // goes out of scope.
    MessageSink sink()
    {
        return [this](const char* description, unsigned taskId, const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.emplace_back(description, taskId, text);
        };
    }
    // Returns a copy taken under the lock, so a test can ask repeatedly while a task thread is
    // still adding calls.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

std::string task(unsigned id, const std::string& inner)
{
    return "<Task><TaskID>" + std::to_string(id) + "</TaskID>" + inner + "</Task>";
}

std::string item(const std::string& variable, int value)
{
    return "<Item><Variable>" + variable + "</Variable><Value>" + std::to_string(value) + "</Value></Item>";
}

class DriverFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tasks go first: their threads write through pointers to the variables, so they must have
        // ended before removeAllVariable. The empty sink makes driverInitialize put nullMessage in
        // its place.
        removeAllTask();
        registerMessage(MessageSink());
        removeAllVariable();
        for (const char* name : {"v1", "v2"})
            addVariable(CreateVariable(0, 6, 2, "0"), name);
    }

    void TearDown() override { removeAllTask(); }

    bool initialize(const std::string& tasks)
    {
        dir_.write("FrameTest.dri", "<FrameTestDriver>" + tasks + "</FrameTestDriver>");
        // The frame appends the file name directly to the folder, so the slash has to come from
        // here.
        return driverInitialize((dir_.path() + "/").c_str());
    }

    // The variable's value, once it has quality 1.
    static int goodValue(const char* name)
    {
        Poco::Dynamic::Var value;
        unsigned short quality = 0;
        getVariablePoint(name)->getValue(value, quality);
        // -1 stands for no good reading yet, so an item value of -1 could not be told apart from
        // it.
        return quality == QUALITY_GOOD ? value.convert<int>() : -1;
    }

    testsupport::TempDir dir_;
};

TEST_F(DriverFrameTest, DuplicateTaskIdKeepsOnlyTheLaterTask)
{
    // builtTasks is never cleared and grows across the tests of one process, so a test finds its
    // own tasks by counting from the size it had before.
    size_t before = builtTasks().size();
    ASSERT_TRUE(initialize(task(5, item("v1", 11)) + task(5, item("v2", 22))));
    ASSERT_EQ(builtTasks().size(), before + 2);
    FrameTestTask* earlier = builtTasks()[before];
    FrameTestTask* later = builtTasks()[before + 1];

    EXPECT_EQ(getTaskCount(), 1u);
    EXPECT_EQ(getTask(5), later);
    driverExecute();
    EXPECT_TRUE(testsupport::waitFor([] { return goodValue("v2") == 22; }));
    driverStop();
    EXPECT_FALSE(earlier->started());
    // The earlier task's item was bound to v1 as well, but a task that never runs never polls, so
    // v1 gets no reading.
    EXPECT_EQ(goodValue("v1"), -1);
}

TEST_F(DriverFrameTest, RemoveAllTaskAlsoDeletesReplacedTasks)
{
    // Of the three tasks with id 5 the map keeps the last and two wait in replacedTasks; with task
    // 6 that makes 2 + 2 = 4 deletions.
    ASSERT_TRUE(initialize(task(5, "") + task(5, "") + task(5, "") + task(6, "")));
    const unsigned before = deletedTasks();
    removeAllTask();
    EXPECT_EQ(deletedTasks(), before + 4);
}

TEST_F(DriverFrameTest, GetAllTaskAppendsAfterWhatTheVectorHolds)
{
    ASSERT_TRUE(initialize(task(1, "") + task(2, "")));
    FrameTestTask outsider(99, "", false);
    std::vector<AbstractTask*> tasks{&outsider};

    getAllTask(tasks);

    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0], &outsider);
    std::vector<AbstractTask*> appended(tasks.begin() + 1, tasks.end());
    // The task map is unordered, so either order of the appended tasks is right.
    EXPECT_TRUE((appended == std::vector<AbstractTask*>{getTask(1), getTask(2)} ||
                 appended == std::vector<AbstractTask*>{getTask(2), getTask(1)}));
    EXPECT_EQ(getTaskCount(), 2u);
}

TEST_F(DriverFrameTest, UnknownIdsAreNullAndRemoveAllTaskEmptiesTheMap)
{
    ASSERT_TRUE(initialize(task(1, item("v1", 1)) + task(2, item("v2", 2))));
    EXPECT_EQ(getTask(3), nullptr);
    driverExecute();

    // Running tasks are stopped before they are deleted (deleting a task
    // whose thread runs would end the process).
    removeAllTask();

    EXPECT_EQ(getTaskCount(), 0u);
    EXPECT_EQ(getTask(1), nullptr);
    std::vector<AbstractTask*> tasks;
    getAllTask(tasks);
    EXPECT_TRUE(tasks.empty());
}

TEST_F(DriverFrameTest, ItemsBindToKnownVariablesAndUnboundItemsArePolledForNothing)
{
    size_t before = builtTasks().size();
    ASSERT_TRUE(initialize(task(1, item("v1", 42) + item("nowhere", 7))));
    auto& items = builtTasks()[before]->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0]->isBound());
    EXPECT_FALSE(items[1]->isBound());
    EXPECT_EQ(getVariablePoint("nowhere"), nullptr);

    driverExecute();
    // Readings reach the bound variable; the unbound item is polled alike.
    EXPECT_TRUE(testsupport::waitFor([] { return goodValue("v1") == 42; }));
    EXPECT_TRUE(testsupport::waitFor([&] { return items[1]->polls() > 3; }));
    driverStop();

    // A write to the variable goes to the item bound to it.
    EXPECT_TRUE(getVariablePoint("v1")->writeItem(Poco::Dynamic::Var(5)));
    // Only FrameTestItem::write sets this, so 5 shows that the write travelled from the variable
    // to the item, with the task already stopped.
    EXPECT_EQ(items[0]->written(), 5);
}

TEST_F(DriverFrameTest, TasksKeepTheSinkThatWasCurrentAtInitialisation)
{
    SinkRecorder before;
    SinkRecorder after;
    registerMessage(before.sink());
    ASSERT_TRUE(initialize(task(7, "<Message>link down</Message>")));
    // enterTask copied messge into the task's message function, so replacing it here changes
    // nothing for task 7.
    registerMessage(after.sink());

    driverExecute();
    ASSERT_TRUE(testsupport::waitFor([&] { return !before.calls().empty(); }));
    driverStop();

    // Exactly one call: the thread sends its text once before it starts polling, and driverStop
    // has joined it, so the list is final.
    EXPECT_EQ(before.calls(), (std::vector<SinkRecorder::Call>{{"FrameTest", 7, "link down"}}));
    EXPECT_TRUE(after.calls().empty());
    EXPECT_STREQ(getDriverDescription(), "FrameTest");
    EXPECT_STREQ(getDriverVersion(), "0.0.1");
}

TEST_F(DriverFrameTest, WithoutARegisteredSinkMessagesEndInNullMessage)
{
    ASSERT_TRUE(initialize(task(1, "<Message>nobody listens</Message>")));
    using Plain = void (*)(const char*, unsigned, const char*);
    // target yields null unless the function object holds a plain function pointer of exactly this
    // type, as it does once driverInitialize has filled the empty sink.
    ASSERT_NE(messge.target<Plain>(), nullptr);
    EXPECT_EQ(*messge.target<Plain>(), &nullMessage);

    // A sink registered now does not reach the task built before.
    SinkRecorder late;
    registerMessage(late.sink());
    getTask(1)->run();
    // The thread sends its message before it first looks at the stop flag, and stop joins it, so
    // the message has gone out by the time late is checked.
    getTask(1)->stop();
    EXPECT_TRUE(late.calls().empty());
}

TEST_F(DriverFrameTest, UnreadableConfigurationBuildsNothing)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"malformed", "<FrameTestDriver><Task>"},
        {"wrong root", "<OtherDriver>" + task(1, "") + "</OtherDriver>"},
    };
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        // A good configuration first puts a task in the map, so the count of 0 below shows that
        // the failed call emptied it.
        ASSERT_TRUE(initialize(task(1, "")));
        dir_.write("FrameTest.dri", text);
        EXPECT_FALSE(driverInitialize((dir_.path() + "/").c_str()));
        EXPECT_EQ(getTaskCount(), 0u);
    }
    EXPECT_FALSE(driverInitialize((dir_.path() + "/missing/").c_str()));
    EXPECT_EQ(getTaskCount(), 0u);
    driverExecute();  // nothing to run
}

TEST_F(DriverFrameTest, ATaskThatCannotStartIsReportedAndTheOthersStillRun)
{
    ASSERT_TRUE(initialize(task(1, "<FailRun>true</FailRun>") + task(2, item("v1", 9)) +
                           task(3, "<FailRun>true</FailRun>")));

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(driverExecute());
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(testsupport::waitFor([] { return goodValue("v1") == 9; }));
    driverStop();
    // The prefix comes from the description, the TaskID and the operation name; the exception's
    // own text after the colon is not checked.
    EXPECT_NE(printed.find("FrameTest task 1 run failed: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("FrameTest task 3 run failed: "), std::string::npos) << printed;
}

}  // namespace
