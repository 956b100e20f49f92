// The records of TALVIK_YK.dri (root "YKBoardDriver"), read with the XML
// configuration reader. A board task is a Modbus task record (TaskName,
// TaskID, PollingRate, Connecter, MBGroup) with a ModuleConfig element of
// channel settings. ChNumber, and Type of the analogue channels, have no
// default: a channel element without them is left out.
#pragma once

#include "modbuscommon/ModbusConfig.h"
#include "platform/XMLObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A channel element's ChNumber, kept as text until it is known to be there.
class ChannelConfImpl : public platform::XMLObject {
public:
    explicit ChannelConfImpl(std::string tag);
    virtual bool complete() const { return !ChNumber.empty(); }
    // ChNumber's low 16 bits.
    uint16_t channel() const;

    std::string ChNumber;
};

class AIChConfImpl : public ChannelConfImpl {
public:
    AIChConfImpl();
    bool complete() const override { return ChannelConfImpl::complete() && !Type.empty(); }
    // Type's low 16 bits.
    uint16_t type() const;

    std::string Type;
};

class AOChConfImpl : public ChannelConfImpl {
public:
    AOChConfImpl();
    bool complete() const override { return ChannelConfImpl::complete() && !Type.empty(); }
    uint16_t type() const;

    std::string Type;
    double PowerOnValue = 0;
};

class DOChConfImpl : public ChannelConfImpl {
public:
    DOChConfImpl();
    int32_t PowerOnValue = 0;
};

class CounterChConfImpl : public ChannelConfImpl {
public:
    CounterChConfImpl();
    int32_t Mode = 0;
};

class YKModuleConf : public platform::XMLObject {
public:
    YKModuleConf();
    std::vector<std::unique_ptr<AIChConfImpl>> AIs;            // AIChConfig elements
    std::vector<std::unique_ptr<AOChConfImpl>> AOs;            // AOChConfig elements
    std::vector<std::unique_ptr<DOChConfImpl>> DOs;            // DOChConfig elements
    std::vector<std::unique_ptr<CounterChConfImpl>> Counters;  // CounterChConfig elements
};

// Of the connection only ProtocolType (0 is RTU, the board's one transport)
// and Serial are used; of a group, RetryInterval is read and ignored.
class YKBoardTaskImpl : public ModbusTaskImpl {
public:
    YKBoardTaskImpl();
    YKModuleConf ModuleConfig;
};

class YKBoardDriverImpl : public platform::XMLObject {
public:
    YKBoardDriverImpl();
    std::vector<std::unique_ptr<YKBoardTaskImpl>> Tasks;  // YKBoardTask elements
};
