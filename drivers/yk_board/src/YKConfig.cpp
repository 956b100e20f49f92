/*
 * Binds the elements of the driver's XML file to configuration fields, from the list of tasks down
 * to single channel settings. Each constructor registers its members under their tags, and the
 * channel types add theirs to the ChNumber mapped by their base. Channel numbers and types stay
 * text until an accessor converts them.
 */
#include "ykboard/YKConfig.h"

namespace {

uint16_t low16(const std::string& text)
{
    // Only the low 16 bits survive, so a parsed 65537 becomes 1.
    return static_cast<uint16_t>(platform::xmlInteger(text.c_str()));
}

}  // namespace

ChannelConfImpl::ChannelConfImpl(std::string tag) : XMLObject(std::move(tag))
{
    MapMember(&ChNumber, "ChNumber");
}

uint16_t ChannelConfImpl::channel() const
{
    return low16(ChNumber);
}

AIChConfImpl::AIChConfImpl() : ChannelConfImpl("AIChConfig")
{
    MapMember(&Type, "Type");
}

uint16_t AIChConfImpl::type() const
{
    return low16(Type);
}

AOChConfImpl::AOChConfImpl() : ChannelConfImpl("AOChConfig")
{
    MapMember(&Type, "Type");
    MapMember(&PowerOnValue, "PowerOnValue");
}

uint16_t AOChConfImpl::type() const
{
    return low16(Type);
}

DOChConfImpl::DOChConfImpl() : ChannelConfImpl("DOChConfig")
{
    MapMember(&PowerOnValue, "PowerOnValue");
}

CounterChConfImpl::CounterChConfImpl() : ChannelConfImpl("CounterChConfig")
{
    MapMember(&Mode, "Mode");
}

YKModuleConf::YKModuleConf() : XMLObject("YKModuleConfig")
{
    MapMember(&AIs, "AIChConfig");
    MapMember(&AOs, "AOChConfig");
    MapMember(&DOs, "DOChConfig");
    MapMember(&Counters, "CounterChConfig");
}

YKBoardTaskImpl::YKBoardTaskImpl()
{
    MapMember(&ModuleConfig, "ModuleConfig");
}

YKBoardDriverImpl::YKBoardDriverImpl() : XMLObject("YKBoardDriver")
{
    MapMember(&Tasks, "YKBoardTask");
}
