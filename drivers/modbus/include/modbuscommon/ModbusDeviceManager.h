// The serial slave lock-out table: after a response timeout of a Modbus RTU
// slave on one of the known serial devices, the polls of that slave on that
// device send nothing for the group's retry interval, so one dead slave on a
// shared line costs one response timeout per interval instead of one per
// poll.
#pragma once

#include "plugin_abi/DriverInterfaces.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One slave of one serial device. Times are taken from the monotonic clock,
// so setting the wall clock never lengthens or shortens a lock-out.
struct ModbusDevice {
    int slaveId;
    std::chrono::steady_clock::time_point lastTimeout{};
    bool locked = false;
};

// The serial devices whose slaves are locked out: "/dev/COM2" to "/dev/COM8".
std::vector<std::string> getDevicePaths();

class PLUGIN_API ModbusDeviceManager {
public:
    // One entry per slave 1 to 255 for each path.
    explicit ModbusDeviceManager(const std::vector<std::string>& paths);

    // Whether `seconds` have passed since the device's last timeout.
    static bool should_retry(const ModbusDevice& device, int seconds);
    // Locks the slave and stamps the time; nothing for an unknown path or a
    // slave outside 1 to 255.
    void update_timeout(const std::string& path, int slaveId);
    // The lock-out check before a poll: true while the slave is locked and
    // `seconds` have not passed; a locked slave whose interval has passed
    // is unlocked and may be polled.
    bool isLockedOut(const std::string& path, int slaveId, int seconds);

private:
    ModbusDevice* find(const std::string& path, int slaveId);

    std::mutex mutex_;  // tasks on the same device poll from their own threads
    std::unordered_map<std::string, std::vector<ModbusDevice>> devices_;
};
