/*
 * Turns a parsed task configuration into a board task that is ready to run. The connection is made
 * first, because the task and its register groups share that one object. Module channel settings
 * are then copied into the task, and each configured group is created, filled with its items,
 * given its command and handed to the task.
 */
#include "ykboard/YKBoardBuilder.h"

namespace {

std::unique_ptr<YKBaseGroup> makeGroup(const MBGroupImpl& config, const std::shared_ptr<YKBaseConnecter>& connection)
{
    const unsigned char slave = config.slaveId();
    const unsigned timeout = config.responseTimeoutMs();
    switch (config.DataModel) {
    case 0:
        return std::make_unique<YKDiscretes_Input>(connection, slave, timeout);
    case 1: {
        auto coils = std::make_unique<YKCoils>(connection, slave, timeout);
        // Of the four data models, coils and holding registers are the writable ones, so just
        // these two take a retry count.
        coils->setRetries(config.retries());
        return coils;
    }
    case 2:
        return std::make_unique<YKInput_Registers>(connection, slave, timeout);
    case 3: {
        auto holding = std::make_unique<YKHolding_Registers>(connection, slave, timeout);
        holding->setRetries(config.retries());
        return holding;
    }
    // An unlisted data model still yields a group, so the caller needs no null check.
    default:
        return std::make_unique<YKBaseGroup>(connection, slave, timeout);
    }
}

void addChannels(const YKModuleConf& config, YKBoardTask& task)
{
    for (const auto& ai : config.AIs) {
        // An incomplete setting is left out, for example an analogue input without a ChNumber.
        if (ai->complete())
            task.addAIs({ai->channel(), ai->type()});
    }
    for (const auto& ao : config.AOs) {
        if (ao->complete())
            task.addAOs({ao->channel(), ao->type(), static_cast<float>(ao->PowerOnValue)});
    }
    for (const auto& digital : config.DOs) {
        if (digital->complete())
            task.addDOs({digital->channel(), digital->PowerOnValue});
    }
    for (const auto& counter : config.Counters) {
        if (counter->complete())
            task.addCounters({counter->channel(), counter->Mode});
    }
}

}  // namespace

std::shared_ptr<YKBaseConnecter> makeBoardConnection(const ModbusConnecter& config)
{
    if (config.ProtocolType != 0)
        return std::make_shared<YKBaseConnecter>();
    const MBSerialImpl& serial = config.Serial;
    return std::make_shared<YKRTUConnecter>(serial.DeviceName.c_str(), serial.Baud, serial.parity(), serial.DataBit,
                                            serial.StopBit);
}

std::unique_ptr<YKBoardTask> buildBoardTask(const YKBoardTaskImpl& config)
{
    auto connection = makeBoardConnection(config.Connecter);
    auto task = std::make_unique<YKBoardTask>(config.TaskID, connection, config.pollingRateMs());
    addChannels(config.ModuleConfig, *task);
    for (const auto& groupConfig : config.Groups) {
        std::unique_ptr<YKBaseGroup> group = makeGroup(*groupConfig, connection);
        addConfiguredItems(*groupConfig, *group);
        // A group without items is freed here by its unique_ptr and never reaches the task.
        if (group->itemSize() == 0)
            continue;
        group->setCommand();
        task->addGroup(group.release());
    }
    return task;
}
