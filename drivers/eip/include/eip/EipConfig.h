// The records of TALVIK_EIP.dri (root "EtherNetIPDriver") and the building
// of tasks and items from them. Absent elements keep the defaults set here.
#pragma once

#include "eip/EIPTask.h"
#include "platform/XMLObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace eip {

// Read, not used: assembly instances and sizes come from the module profile.
class AssemblyData : public platform::XMLObject {
public:
    AssemblyData();
    int32_t InputAssembly = 0;
    int32_t OutputAssembly = 0;
    int32_t InputByteSize = 0;
    int32_t OutputByteSize = 0;
};

class EIPItemImpl : public platform::XMLObject {
public:
    EIPItemImpl();
    std::string Name;
    std::string InputByteOffset;
    std::string OutputByteOffset;
    // Without the element the item is of no known property.
    int32_t Property = 0;
};

class EIPTaskImpl : public platform::XMLObject {
public:
    EIPTaskImpl();
    std::string TaskName;
    int32_t TaskID = 0;
    int32_t ModuleName = 0;
    std::string IP;
    AssemblyData Assembly;
    int32_t PollingRate = 0;
    // The module's encapsulation port and the class-1 UDP port of both
    // ends; the protocol's fixed ports unless a file says otherwise.
    int32_t TCPPort = 44818;
    int32_t UDPPort = 2222;
    std::vector<std::unique_ptr<EIPItemImpl>> Items;
};

class EtherNetIPDriverImpl : public platform::XMLObject {
public:
    EtherNetIPDriverImpl();
    std::vector<std::unique_ptr<EIPTaskImpl>> Tasks;
};

// The number at the start of `text` as std::stoi reads it; 0 when there is
// none or it is out of the 32-bit range.
int offsetNumber(const std::string& text);
// Byte and bit of a "byte@bit" text, split at its last "@"; without the
// separator both are the number of the whole text.
struct BitOffset {
    int byte;
    int bit;
};
BitOffset splitOffset(const std::string& text);

// A client with its defaults, the common connection settings and the
// profile of `model` applied, its UDP ports set to `udpPort` and its TCP
// port to `tcpPort`.
std::unique_ptr<Ostra::Net::Nippa::NippaClient> makeClient(int model, int tcpPort, int udpPort);

// The item of one EIPItem element on module `model`, filled by Property;
// not bound.
std::unique_ptr<EIPItem> makeItem(const EIPItemImpl& config, int model);

}  // namespace eip
