// The records of Modbus.dri (root "ModbusDriver"), read with the XML
// configuration reader. Absent elements keep the defaults set here. The
// board driver's file reuses the connection, group and item records.
#pragma once

#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBGroup.h"
#include "platform/XMLObject.h"
#include "tagstore/TagStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MBTCPImpl : public platform::XMLObject {
public:
    MBTCPImpl();
    std::string IP = "127.0.0.1";
    int32_t Port = 502;
};

class MBSerialImpl : public platform::XMLObject {
public:
    MBSerialImpl();
    // 'N', 'E' or 'O'; the first character of Parity ('\0' when empty).
    char parity() const;

    std::string DeviceName;
    int32_t Baud = 9600;
    std::string Parity = "N";
    int32_t DataBit = 8;
    int32_t StopBit = 1;
};

// ProtocolType 0 Modbus RTU, 1 Modbus TCP, 2 Modbus ASCII; any other value
// gives a connection without transport.
class ModbusConnecter : public platform::XMLObject {
public:
    ModbusConnecter();
    int32_t ProtocolType = 999;
    MBSerialImpl Serial;
    MBTCPImpl Ethernet;
};

class MBItemImpl : public platform::XMLObject {
public:
    MBItemImpl();
    // Address and DataType have no default: an item without either text is
    // left out.
    bool complete() const;
    int address() const;
    _VAR_TYPE dataType() const;
    // Swap's low 8 bits not all 0.
    bool swap() const;

    std::string Name;
    std::string Address;
    std::string DataType;
    int32_t Swap = 0;
};

class MBGroupImpl : public platform::XMLObject {
public:
    // DataModel has no default; without it the group is of no known model
    // and is never polled.
    static constexpr int32_t kNoDataModel = -1;

    MBGroupImpl();
    unsigned char slaveId() const;
    // Extra write attempts: ReWriteCount's low 8 bits, 0 when negative.
    uint8_t retries() const;
    // ResponseTimeout in ms; a negative value reads as the default 500.
    unsigned responseTimeoutMs() const;

    std::string Name = "command";
    int32_t DataModel = kNoDataModel;
    int32_t ReWriteCount = 0;
    int32_t RetryInterval = 3;
    int32_t SlaveID = 1;
    int32_t ResponseTimeout = 500;
    std::vector<std::unique_ptr<MBItemImpl>> Items;    // MBItem elements
};

class ModbusTaskImpl : public platform::XMLObject {
public:
    ModbusTaskImpl();
    // PollingRate in ms; a negative value reads as the default 500.
    unsigned pollingRateMs() const;

    std::string TaskName;
    uint32_t TaskID = 0;
    int32_t PollingRate = 500;
    ModbusConnecter Connecter;
    std::vector<std::unique_ptr<MBGroupImpl>> Groups;  // MBGroup elements
};

class ModbusDriverImpl : public platform::XMLObject {
public:
    ModbusDriverImpl();
    std::vector<std::unique_ptr<ModbusTaskImpl>> Tasks;  // ModbusTask elements
};

// The connection ProtocolType asks for: RTU, TCP, ASCII, or one without
// transport.
std::shared_ptr<MBBaseConnecter> makeConnection(const ModbusConnecter& config);
// Builds every complete MBItem of `config` (in document order), adds it to
// `group` and binds it to its variable. The items live as long as the
// process: their variables keep calling them.
void addConfiguredItems(const MBGroupImpl& config, MBBaseGroup& group);
