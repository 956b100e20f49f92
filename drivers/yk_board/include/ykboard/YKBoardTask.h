// The board's polling task: polls its register groups like the Modbus task
// and, in init(), sends the board its channel settings once per execution,
// before polling starts.
#pragma once

#include "modbuscommon/MBBaseTask.h"
#include "ykboard/YKGroup.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct AO_channel {
    uint16_t channel;
    uint16_t type;
    float powerOnValue;
};

struct AI_channel {
    uint16_t channel;
    uint16_t type;
};

struct DO_channel {
    uint16_t channel;
    int32_t powerOnValue;
};

struct DI_Counter {
    uint16_t channel;
    int32_t mode;
};

class YKBoardTask : public MBBaseTask {
public:
    YKBoardTask(unsigned taskId, std::shared_ptr<YKBaseConnecter> connection, unsigned pollingRateMs);

    // The board set-up, always to slave 1, each request under the
    // connection's mutex and followed by a 1 ms pause; results are not
    // examined:
    //   coil 268 ON (function 5);
    //   AI types of channels 0.. from AI_Type to registers 256.. (16);
    //   AO types of channels 0.. from AO_Type to registers 416.. (16);
    //   AO power-on values × 1000 to registers 192.. (16);
    //   DO power-on states to coils 160.. (15);
    //   counter modes to coils 192.. (15).
    // A kind without settings sends nothing. A setting whose channel lies
    // outside its table or block (an analogue channel of 8 or more, or a
    // channel not below the number of settings of its kind) is skipped and
    // reported (standard error and message()); so is a power-on value
    // whose product lies outside the signed 32-bit range (its register
    // gets 0).
    void init() override;

    void addAIs(AI_channel channel) { ais_.push_back(channel); }
    void addAOs(AO_channel channel) { aos_.push_back(channel); }
    void addDOs(DO_channel channel) { dos_.push_back(channel); }
    void addCounters(DI_Counter counter) { counters_.push_back(counter); }

private:
    void setUpAnalogueInputs();
    void setUpAnalogueOutputs();
    // Digital outputs or counters: one coil per setting from `firstCoil`.
    template <class Setting, class Value>
    void setUpCoils(const std::vector<Setting>& settings, Value Setting::*value, int firstCoil, const char* kind);
    // One set-up request to slave 1, then the pause.
    void send(const std::function<int(ModbusContext&)>& request);
    // Whether `channel` lies below `limit`; reports the setting otherwise.
    bool inRange(const char* kind, unsigned channel, size_t limit);
    // A set-up problem: on standard error and through message().
    void report(const char* text);

    std::vector<AO_channel> aos_;
    std::vector<AI_channel> ais_;
    std::vector<DO_channel> dos_;
    std::vector<DI_Counter> counters_;
};
