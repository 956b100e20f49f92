// Turns TALVIK_YK.dri's records into board tasks: the connection, the
// channel settings, the register groups and their bound items.
#pragma once

#include "ykboard/YKBoardTask.h"
#include "ykboard/YKConfig.h"

#include <memory>

// ProtocolType 0: an RTU link on the Serial settings; any other value a
// connection without transport (this driver has no TCP or ASCII link).
std::shared_ptr<YKBaseConnecter> makeBoardConnection(const ModbusConnecter& config);

// One board task of `config`, with its channel settings in document order
// and every group that holds at least one item; items are bound to their
// variables.
std::unique_ptr<YKBoardTask> buildBoardTask(const YKBoardTaskImpl& config);
