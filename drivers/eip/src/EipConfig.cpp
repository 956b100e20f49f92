/*
 * Binds the driver's XML configuration to objects and builds the runtime pieces from them: a
 * client with its module profile and ports, and an item for a configured channel. Offsets stay
 * text until makeItem parses them, because a bit offset can hold two numbers. makeClient and
 * makeItem must be given the same model, since both the profile and the place of the range code
 * depend on it.
 */
#include "eip/EipConfig.h"

#include "eip/ModuleProfile.h"

#include <stdexcept>

namespace eip {

AssemblyData::AssemblyData() : XMLObject("AssemblyData")
{
    MapMember(&InputAssembly, "InputAssembly");
    MapMember(&OutputAssembly, "OutputAssembly");
    MapMember(&InputByteSize, "InputByteSize");
    MapMember(&OutputByteSize, "OutputByteSize");
}

EIPItemImpl::EIPItemImpl() : XMLObject("EIPItem")
{
    MapMember(&Name, "Name");
    MapMember(&InputByteOffset, "InputByteOffset");
    MapMember(&OutputByteOffset, "OutputByteOffset");
    MapMember(&Property, "Property");
}

EIPTaskImpl::EIPTaskImpl() : XMLObject("EIPTask")
{
    MapMember(&TaskName, "TaskName");
    MapMember(&TaskID, "TaskID");
    MapMember(&ModuleName, "ModuleName");
    MapMember(&IP, "IP");
    MapMember(&Assembly, "AssemblyData");
    MapMember(&PollingRate, "PollingRate");
    MapMember(&TCPPort, "TCPPort");
    MapMember(&UDPPort, "UDPPort");
    MapMember(&Items, "EIPItem");
}

EtherNetIPDriverImpl::EtherNetIPDriverImpl() : XMLObject("EtherNetIPDriver")
{
    MapMember(&Tasks, "EIPTask");
}

// The exceptions of std::stoi for no number and for a number out of range both derive from
// std::logic_error, so either gives 0. Trailing text is ignored: 12x gives 12.
int offsetNumber(const std::string& text)
{
    try {
        return std::stoi(text);
    } catch (const std::logic_error&) {
        return 0;
    }
}

// Text such as 3@5 means byte 3, bit 5. Without an @ the one number serves as both byte and bit.
BitOffset splitOffset(const std::string& text)
{
    const auto at = text.rfind('@');
    if (at == std::string::npos) {
        const int number = offsetNumber(text);
        return {number, number};
    }
    return {offsetNumber(text.substr(0, at)), offsetNumber(text.substr(at + 1))};
}

std::unique_ptr<Ostra::Net::Nippa::NippaClient> makeClient(int model, int tcpPort, int udpPort)
{
    auto client = std::make_unique<Ostra::Net::Nippa::NippaClient>();
    // The profile comes first, so the configured ports win over any it sets. One UDP port serves
    // both directions.
    applyProfile(*client, model);
    client->setTCPPort(static_cast<uint16_t>(tcpPort));
    client->setTargetUDPPort(static_cast<uint16_t>(udpPort));
    client->setOriginatorUDPPort(static_cast<uint16_t>(udpPort));
    return client;
}

std::unique_ptr<EIPItem> makeItem(const EIPItemImpl& config, int model)
{
    const bool analog = config.Property == AI || config.Property == AO;
    auto item = std::make_unique<EIPItem>(analog ? 10 : 1);
    switch (config.Property) {
    case AI: {
        const int offset = offsetNumber(config.InputByteOffset);
        item->property = AI;
        item->inputByte = static_cast<uint16_t>(offset);
        // decodeAnalog looks up the range code at this place in the input image.
        item->rangeIndex = rangeIndex(model, offset);
        break;
    }
    case AO:
        item->property = AO;
        break;
    case DI:
    case DO: {
        const BitOffset input = splitOffset(config.InputByteOffset);
        item->property = static_cast<uint8_t>(config.Property);
        item->inputByte = static_cast<uint16_t>(input.byte);
        item->inputBit = static_cast<uint8_t>(input.bit);
        if (config.Property == DO) {
            // A DO item has two places: the input bit it is read back from and the output bit that
            // a write changes.
            const BitOffset output = splitOffset(config.OutputByteOffset);
            item->outputByte = static_cast<uint16_t>(output.byte);
            item->outputBit = static_cast<uint8_t>(output.bit);
        }
        break;
    }
    default:
        break;
    }
    return item;
}

}  // namespace eip
