#include "modbuscommon/MBBaseTask.h"

#include <algorithm>
#include <chrono>

MBBaseTask::MBBaseTask(unsigned taskId, std::shared_ptr<MBBaseConnecter> connection, unsigned pollingRateMs)
    : FrameTask(taskId),
      connection_(std::move(connection)),
      pollingRate_(pollingRateMs),
      activity_(this, &MBBaseTask::runLoop)
{
    connection_->setMessageFunction([this](const char* text) { message(text); });
}

MBBaseTask::~MBBaseTask()
{
    stop();
    connection_->setMessageFunction(nullptr);
}

void MBBaseTask::init() {}

void MBBaseTask::run()
{
    connection_->interruptWaits(false);
    activity_.start();
}

void MBBaseTask::stop()
{
    activity_.stop();
    // A request waiting for its link (to open, to answer, to fall quiet)
    // fails at once.
    connection_->interruptWaits(true);
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wake_.notify_all();
    }
    activity_.wait();
    // Writes made on the stopped task's link still wait as usual.
    connection_->interruptWaits(false);
}

void MBBaseTask::addGroup(MBBaseGroup* group)
{
    groups_.emplace_back(group);
}

void MBBaseTask::pollGroup(MBBaseGroup& group)
{
    if (openIfClosed())
        pollCaught(group);
}

bool MBBaseTask::openIfClosed()
{
    // A failed open has been reported by the connection; the poll's request
    // then fails.
    while (true) {
        std::chrono::steady_clock::time_point due;
        {
            Poco::FastMutex::ScopedLock lock(connection_->mutex());
            if (connection_->isConnect() || !connection_->hasTransport())
                return true;
            due = connection_->nextOpenAttempt();
            if (std::chrono::steady_clock::now() >= due) {
                connection_->connect();
                return true;
            }
        }
        if (waitUntil(due))
            return false;
    }
}

bool MBBaseTask::waitUntil(std::chrono::steady_clock::time_point due)
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    return wake_.wait_until(lock, due, [this] { return stopRequested(); });
}

void MBBaseTask::pollCaught(MBBaseGroup& group)
{
    try {
        group.poll();
    } catch (...) {
        // A value an item could not convert: that group's poll ends here.
    }
}

bool MBBaseTask::pause()
{
    // PollingRate 0: the next request goes out at once; waiting on the
    // condition variable with no time left would only cost a lock and a
    // system call per poll.
    if (pollingRate_ == 0 && !groups_.empty())
        return stopRequested();
    std::unique_lock<std::mutex> lock(wakeMutex_);
    auto stopped = [this] { return stopRequested(); };
    if (groups_.empty())
        wake_.wait(lock, stopped);  // nothing to poll: just wait for the stop
    else
        wake_.wait_for(lock, std::chrono::milliseconds(pollingRate_), stopped);
    return stopRequested();
}

void MBBaseTask::runLoop()
{
    using Clock = std::chrono::steady_clock;
    while (!stopRequested()) {
        if (groups_.empty())
            pause();
        // A group whose answer dropped the link waits for its pace; the
        // others are polled meanwhile. When all wait, so does the loop.
        bool polled = false;
        Clock::time_point firstDue = Clock::time_point::max();
        for (auto& group : groups_) {
            if (Clock::now() < group->pausedUntil()) {
                firstDue = std::min(firstDue, group->pausedUntil());
                continue;
            }
            polled = true;
            if (!openIfClosed() || stopRequested())
                break;
            pollCaught(*group);
            if (stopRequested() || pause())
                break;
        }
        if (!polled && !groups_.empty())
            waitUntil(firstDue);
    }
    Poco::FastMutex::ScopedLock lock(connection_->mutex());
    if (connection_->hasTransport())
        connection_->disconnect();
}
