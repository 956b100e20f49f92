/*
 * Maps the driver's XML configuration onto objects and turns it into connections and items.
 * Constructors tie XML names to members, FromXMLFile on the root fills the tree of tasks, groups
 * and items, and the accessors then narrow or default the raw numbers. makeConnection and
 * addConfiguredItems build the running objects from the filled tree.
 */
#include "modbuscommon/ModbusConfig.h"

#include "plugin_abi/DriverFrame.h"

namespace {

constexpr int32_t kDefaultMs = 500;

// A negative setting gives 500 ms; 0 is kept as 0.
unsigned nonNegativeMs(int32_t configured)
{
    return static_cast<unsigned>(configured < 0 ? kDefaultMs : configured);
}

// Items live as long as the process: their variables keep calling them.
std::vector<std::unique_ptr<MBItem>>& itemStore()
{
    // Allocated once and never deleted, so no destructor runs on the items at process exit. The
    // vector holds pointers, so its growth does not move an item that groups already refer to.
    static auto* items = new std::vector<std::unique_ptr<MBItem>>;
    return *items;
}

}  // namespace

MBTCPImpl::MBTCPImpl() : XMLObject("MBTCPConnecter")
{
    MapMember(&IP, "IP");
    MapMember(&Port, "Port");
}

MBSerialImpl::MBSerialImpl() : XMLObject("MBSerialConnecter")
{
    MapMember(&DeviceName, "DeviceName");
    MapMember(&Baud, "Baud");
    MapMember(&Parity, "Parity");
    MapMember(&DataBit, "DataBit");
    MapMember(&StopBit, "StopBit");
}

char MBSerialImpl::parity() const
{
    return Parity.empty() ? '\0' : Parity.front();
}

ModbusConnecter::ModbusConnecter() : XMLObject("MBConnecter")
{
    MapMember(&ProtocolType, "ProtocolType");
    MapMember(&Serial, "Serial");
    MapMember(&Ethernet, "Ethernet");
}

MBItemImpl::MBItemImpl() : XMLObject("MBItem")
{
    MapMember(&Name, "Name");
    MapMember(&Address, "Address");
    MapMember(&DataType, "DataType");
    MapMember(&Swap, "Swap");
}

bool MBItemImpl::complete() const
{
    return !Address.empty() && !DataType.empty();
}

// Keeps 32 bits, so a number above 2147483647 turns negative; setCommand reads it as unsigned
// again.
int MBItemImpl::address() const
{
    return static_cast<int>(static_cast<uint32_t>(platform::xmlInteger(Address.c_str())));
}

_VAR_TYPE MBItemImpl::dataType() const
{
    return static_cast<_VAR_TYPE>(platform::xmlInteger(DataType.c_str()));
}

// Only the low byte counts: 1 swaps, 256 does not.
bool MBItemImpl::swap() const
{
    return (Swap & 0xFF) != 0;
}

MBGroupImpl::MBGroupImpl() : XMLObject("MBGroup")
{
    MapMember(&Name, "Name");
    MapMember(&DataModel, "DataModel");
    MapMember(&ReWriteCount, "ReWriteCount");
    MapMember(&RetryInterval, "RetryInterval");
    MapMember(&SlaveID, "SlaveID");
    MapMember(&ResponseTimeout, "ResponseTimeout");
    MapMember(&Items, "MBItem");
}

// Keeps the low byte, so 257 addresses slave 1.
unsigned char MBGroupImpl::slaveId() const
{
    return static_cast<unsigned char>(SlaveID & 0xFF);
}

// Extra write attempts after the first: negative means none, and the low byte limits it to 255
// (256 gives 0).
uint8_t MBGroupImpl::retries() const
{
    return ReWriteCount < 0 ? 0 : static_cast<uint8_t>(ReWriteCount & 0xFF);
}

unsigned MBGroupImpl::responseTimeoutMs() const
{
    return nonNegativeMs(ResponseTimeout);
}

ModbusTaskImpl::ModbusTaskImpl() : XMLObject("ModbusTask")
{
    MapMember(&TaskName, "TaskName");
    MapMember(&TaskID, "TaskID");
    MapMember(&PollingRate, "PollingRate");
    MapMember(&Connecter, "Connecter");
    MapMember(&Groups, "MBGroup");
}

unsigned ModbusTaskImpl::pollingRateMs() const
{
    return nonNegativeMs(PollingRate);
}

ModbusDriverImpl::ModbusDriverImpl() : XMLObject("ModbusDriver")
{
    MapMember(&Tasks, "ModbusTask");
}

// An unknown protocol type gets a plain MBBaseConnecter rather than null, so callers can use the
// result unchecked.
std::shared_ptr<MBBaseConnecter> makeConnection(const ModbusConnecter& config)
{
    const MBSerialImpl& serial = config.Serial;
    switch (config.ProtocolType) {
    case 0:
        return std::make_shared<MBRTUConnecter>(serial.DeviceName.c_str(), serial.Baud, serial.parity(),
                                                serial.DataBit, serial.StopBit);
    case 1:
        return std::make_shared<MBTCPConnecter>(config.Ethernet.IP.c_str(), config.Ethernet.Port);
    case 2:
        return std::make_shared<MBASCIIConnecter>(serial.DeviceName.c_str(), serial.Baud, serial.parity(),
                                                  serial.DataBit, serial.StopBit);
    default:
        return std::make_shared<MBBaseConnecter>();
    }
}

// Elements lacking an address or a type are skipped, which can leave the group empty;
// buildDriverTasks then drops it.
void addConfiguredItems(const MBGroupImpl& config, MBBaseGroup& group)
{
    for (const auto& itemConfig : config.Items) {
        if (!itemConfig->complete())
            continue;
        itemStore().push_back(
            std::make_unique<MBItem>(itemConfig->address(), itemConfig->dataType(), itemConfig->swap()));
        MBItem* item = itemStore().back().get();
        // Comes before bindItem, so the read and write functions the group provides are in place
        // when the item is tied to its variable.
        group.addItem(item);
        driverframe::bindItem(item, itemConfig->Name.c_str());
    }
}
