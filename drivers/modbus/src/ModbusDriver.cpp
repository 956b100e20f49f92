// modbus-driver: the Modbus RTU, TCP and ASCII master plug-in. Builds one
// polling task per ModbusTask element of Modbus.dri; the entry points are
// the shared driver frame's.
#include "modbuscommon/MBBaseTask.h"
#include "modbuscommon/ModbusConfig.h"

#include <memory>
#include <vector>

// The serial lock-out table of every task of this plug-in.
PLUGIN_API ModbusDeviceManager manager(getDevicePaths());

namespace {

// Chooses the group class by data model. Only coils and holding registers take a retry count, as
// only they install a write function.
std::unique_ptr<MBBaseGroup> makeGroup(const MBGroupImpl& config, const std::shared_ptr<MBBaseConnecter>& connection,
                                       int protocolType)
{
    const unsigned char slave = config.slaveId();
    const unsigned timeout = config.responseTimeoutMs();
    std::unique_ptr<MBBaseGroup> group;
    switch (config.DataModel) {
    case 0:
        group = std::make_unique<MBDiscretes_Input>(connection, slave, timeout);
        break;
    case 1: {
        auto coils = std::make_unique<MBCoils>(connection, slave, timeout);
        coils->setRetries(config.retries());
        group = std::move(coils);
        break;
    }
    case 2:
        group = std::make_unique<MBInput_Registers>(connection, slave, timeout);
        break;
    case 3: {
        auto holding = std::make_unique<MBHolding_Registers>(connection, slave, timeout);
        holding->setRetries(config.retries());
        group = std::move(holding);
        break;
    }
    default:
        // An unknown model yields a base group whose poll does nothing; its items are still bound
        // but get no read or write function. It returns before the lock-out settings, which it
        // would not use.
        return std::make_unique<MBBaseGroup>(connection, slave, timeout);
    }
    // These three settings feed lockedOut and isError: without the manager, or with a type other
    // than MB_COMM_RTU, a slave is never locked out.
    group->setTimeoutRetryInterval(config.RetryInterval);
    group->setMBCommType(protocolType);
    group->setDeviceManager(&manager);
    return group;
}

}  // namespace

const driverframe::DriverDefinition& driverDefinition()
{
    static const driverframe::DriverDefinition definition{"Modbus", "0.0.1", "Modbus.dri"};
    return definition;
}

// Builds connection, task and groups for each configured task, then hands the task to the frame.
// The configuration tree lives only during this call.
void buildDriverTasks(const std::string& path)
{
    ModbusDriverImpl config;
    config.FromXMLFile(path);
    for (const auto& taskConfig : config.Tasks) {
        // One connection serves all groups of the task, so its mutex makes their requests take
        // turns.
        auto connection = makeConnection(taskConfig->Connecter);
        auto task = std::make_unique<MBBaseTask>(taskConfig->TaskID, connection, taskConfig->pollingRateMs());
        for (const auto& groupConfig : taskConfig->Groups) {
            std::unique_ptr<MBBaseGroup> group =
                makeGroup(*groupConfig, connection, taskConfig->Connecter.ProtocolType);
            addConfiguredItems(*groupConfig, *group);
            // An empty group has no span to poll and is destroyed here.
            if (group->itemSize() == 0)
                continue;
            // Follows addConfiguredItems because the span is computed from the items present now.
            group->setCommand();
            // The raw pointer passes to the task, so the group must not be used here afterwards.
            task->addGroup(group.release());
        }
        driverframe::enterTask(task.release());
    }
}
