/*
 * Remembers, per serial path and slave, when a device last timed out, so that polls can leave it
 * alone for a while. update_timeout sets the lock and isLockedOut lifts it after the interval;
 * both take the mutex, since tasks share the table.
 */
#include "modbuscommon/ModbusDeviceManager.h"

namespace {

constexpr int kSlaves = 255;

}  // namespace

std::vector<std::string> getDevicePaths()
{
    return {"/dev/COM2", "/dev/COM3", "/dev/COM4", "/dev/COM5", "/dev/COM6", "/dev/COM7", "/dev/COM8"};
}

ModbusDeviceManager::ModbusDeviceManager(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        std::vector<ModbusDevice>& slaves = devices_[path];
        slaves.clear();
        for (int id = 1; id <= kSlaves; ++id)
            slaves.push_back(ModbusDevice{id});
    }
}

// With 30 seconds, 29.9 elapsed is too early and 30 is enough; 0 allows a retry at once.
bool ModbusDeviceManager::should_retry(const ModbusDevice& device, int seconds)
{
    using namespace std::chrono;
    const int64_t elapsed = duration_cast<nanoseconds>(steady_clock::now() - device.lastTimeout).count();
    return elapsed >= static_cast<int64_t>(seconds) * 1000000000LL;
}

// The caller holds mutex_. Slave 1 sits at index 0; an unknown path or an id outside 1 to 255
// gives null, which callers treat as not locked.
ModbusDevice* ModbusDeviceManager::find(const std::string& path, int slaveId)
{
    auto it = devices_.find(path);
    if (it == devices_.end() || slaveId < 1 || slaveId > kSlaves)
        return nullptr;
    return &it->second[static_cast<size_t>(slaveId - 1)];
}

void ModbusDeviceManager::update_timeout(const std::string& path, int slaveId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ModbusDevice* device = find(path, slaveId)) {
        device->lastTimeout = std::chrono::steady_clock::now();
        device->locked = true;
    }
}

bool ModbusDeviceManager::isLockedOut(const std::string& path, int slaveId, int seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ModbusDevice* device = find(path, slaveId);
    if (device == nullptr || !device->locked)
        return false;
    if (!should_retry(*device, seconds))
        return true;
    // Lets the next request through as a trial; another timeout locks the slave again.
    device->locked = false;
    return false;
}
