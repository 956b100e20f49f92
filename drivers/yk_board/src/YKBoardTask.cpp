/*
 * Collects the module's channel settings and writes them to the board in one set-up pass. init()
 * opens the line if needed, switches on the start coil, then sends the blocks for analogue inputs,
 * analogue outputs, digital outputs and counters, skipping a kind that has no settings. Every
 * request passes through send(), which guards the shared connection. The analogue input types also
 * stay in the global AI_Type table, from which the input register group later picks its scaling
 * factor.
 */
#include "ykboard/YKBoardTask.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr int kBoardSlave = 1;
constexpr int kStartCoil = 268;
constexpr int kAITypeRegisters = 256;
constexpr int kAOTypeRegisters = 416;
constexpr int kAOPowerOnRegisters = 192;
constexpr int kDOPowerOnCoils = 160;
constexpr int kCounterModeCoils = 192;

// The first `count` entries of a channel-type table.
std::vector<uint16_t> tableBlock(const std::atomic<uint16_t>* table, size_t count)
{
    std::vector<uint16_t> block(count);
    for (size_t i = 0; i < count; ++i)
        block[i] = table[i].load();
    return block;
}

// Analogue blocks cover at most the channels the tables hold.
size_t analogueCount(size_t settings)
{
    return std::min<size_t>(settings, kAnalogueChannels);
}

}  // namespace

YKBoardTask::YKBoardTask(unsigned taskId, std::shared_ptr<YKBaseConnecter> connection, unsigned pollingRateMs)
    : MBBaseTask(taskId, std::move(connection), pollingRateMs)
{
}

void YKBoardTask::init()
{
    openIfClosed();
    send([](ModbusContext& context) { return context.writeBit(kStartCoil, 1); });
    if (!ais_.empty())
        setUpAnalogueInputs();
    if (!aos_.empty())
        setUpAnalogueOutputs();
    if (!dos_.empty())
        setUpCoils(dos_, &DO_channel::powerOnValue, kDOPowerOnCoils, "DO");
    if (!counters_.empty())
        setUpCoils(counters_, &DI_Counter::mode, kCounterModeCoils, "Counter");
}

void YKBoardTask::setUpAnalogueInputs()
{
    for (const AI_channel& ai : ais_) {
        if (inRange("AI", ai.channel, kAnalogueChannels))
            AI_Type[ai.channel] = ai.type;
    }
    // The block comes from the table and not from ais_, so it is in channel order whatever the
    // order of the settings: type 5 for channel 1 followed by type 6 for channel 0 goes out as {6,
    // 5}.
    const std::vector<uint16_t> types = tableBlock(AI_Type, analogueCount(ais_.size()));
    send([&](ModbusContext& context) {
        return context.writeRegisters(kAITypeRegisters, static_cast<int>(types.size()), types.data());
    });
}

void YKBoardTask::setUpAnalogueOutputs()
{
    const size_t count = analogueCount(aos_.size());
    std::vector<uint16_t> powerOn(count, 0);
    for (const AO_channel& ao : aos_) {
        // The limit is count, since powerOn has just that many entries and a larger channel would
        // index past its end.
        if (!inRange("AO", ao.channel, count))
            continue;
        AO_Type[ao.channel] = ao.type;
        uint16_t reg = 0;
        // A value of 1.25 is sent as 1250. One that does not fit leaves the entry at 0, while the
        // channel's type is still stored.
        if (analogueOutputRegister(ao.powerOnValue, reg)) {
            powerOn[ao.channel] = reg;
        } else {
            char text[120];
            std::snprintf(text, sizeof text, "YK AO channel %u power-on value out of range, 0 sent\n",
                          static_cast<unsigned>(ao.channel));
            report(text);
        }
    }
    const std::vector<uint16_t> types = tableBlock(AO_Type, count);
    send([&](ModbusContext& context) {
        return context.writeRegisters(kAOTypeRegisters, static_cast<int>(count), types.data());
    });
    send([&](ModbusContext& context) {
        return context.writeRegisters(kAOPowerOnRegisters, static_cast<int>(count), powerOn.data());
    });
}

template <class Setting, class Value>
void YKBoardTask::setUpCoils(const std::vector<Setting>& settings, Value Setting::*value, int firstCoil,
                             const char* kind)
{
    std::vector<uint8_t> block(settings.size(), 0);
    for (const Setting& setting : settings) {
        // The value pointer picks powerOnValue or mode, so one body serves both lists. If a
        // channel is given twice, the later setting wins.
        if (inRange(kind, setting.channel, block.size()))
            block[setting.channel] = static_cast<uint8_t>(setting.*value & 0xFF);
    }
    send([&](ModbusContext& context) {
        return context.writeBits(firstCoil, static_cast<int>(block.size()), block.data());
    });
}

void YKBoardTask::send(const std::function<int(ModbusContext&)>& request)
{
    {
        // Held over both steps: the slave is state of the connection, so another user could
        // otherwise change it before the request goes out.
        Poco::FastMutex::ScopedLock lock(connection_->mutex());
        if (connection_->setSlaveID(kBoardSlave) >= 0)
            request(connection_->context());
    }
    // The lock is already released here, so others can use the line during the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool YKBoardTask::inRange(const char* kind, unsigned channel, size_t limit)
{
    if (channel < limit)
        return true;
    char text[120];
    std::snprintf(text, sizeof text, "YK %s channel %u out of range, setting skipped\n", kind, channel);
    report(text);
    return false;
}

void YKBoardTask::report(const char* text)
{
    std::fputs(text, stderr);
    message(text);
}
