// The Modbus polling task: one connection and its register groups, polled
// in turn on a thread of the process-wide default thread pool.
#pragma once

#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBGroup.h"
#include "plugin_abi/DriverFrame.h"

#include <Poco/Activity.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class MBBaseTask : public driverframe::FrameTask {
public:
    // Also routes the connection's failure reports to message().
    MBBaseTask(unsigned taskId, std::shared_ptr<MBBaseConnecter> connection, unsigned pollingRateMs);
    // Stops the loop (and waits for it), then deletes the groups; the items
    // stay with their variables.
    ~MBBaseTask() override;

    void init() override;
    // Starts the loop and returns at once; nothing when it already runs.
    // Raises the pool's exception when no thread is free.
    void run() override;
    // Asks the loop to stop, wakes it from its pause and cuts short the
    // request under way, if any (its wait for the link to open, to answer
    // or to fall quiet; the variables keep what they hold), and waits
    // until the loop has ended.
    void stop() override;

    // Takes ownership of `group` and polls it after those added before.
    void addGroup(MBBaseGroup* group);
    // One step of the loop for `group`: opens the connection when it is
    // closed and has a transport (see openIfClosed), then polls the group.
    // An exception from the poll ends that poll only.
    void pollGroup(MBBaseGroup& group);

protected:
    // Opens the connection when it is closed and has a transport; a failed
    // open has been reported by the connection. After a failed open the
    // next attempt first waits for the connection's pace
    // (MBBaseConnecter::nextOpenAttempt), so a device that cannot be
    // reached is not tried back to back. False when a stop ended that wait.
    bool openIfClosed();

    std::shared_ptr<MBBaseConnecter> connection_;

private:
    void runLoop();
    void pollCaught(MBBaseGroup& group);
    // Pauses for the polling rate; true when a stop was asked meanwhile.
    bool pause();
    // Waits until `due`; true when a stop was asked meanwhile.
    bool waitUntil(std::chrono::steady_clock::time_point due);
    bool stopRequested() const { return activity_.isStopped(); }

    unsigned pollingRate_;
    std::vector<std::unique_ptr<MBBaseGroup>> groups_;
    Poco::Activity<MBBaseTask> activity_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
};
