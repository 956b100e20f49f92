/*
 * Sets up a client for one module model from a table of sizes, product codes and range bases.
 * applyProfile must run before ForwardOpen, whose request is built from these settings; rangeIndex
 * reads the same table through findProfile and needs no client.
 */
#include "eip/ModuleProfile.h"

namespace eip {

using namespace Ostra::Net::Nippa;

namespace {

// The CIP vendor identifier and product codes of the key. 0 is the key's
// wildcard: the module accepts the connection whatever its identity. Put
// the modules' identity data here to make the key check them.
constexpr uint16_t kVendorID = 0;

const ModuleProfile kProfiles[] = {
    {6431, 53, 22, 0, 32}, {6436, 41, 23, 0, 20}, {6458, 2, 2, 0, -1},
    {6463, 66, 2, 0, -1},  {6469, 34, 2, 0, -1},  {6474, 26, 2, 0, -1},
};

}  // namespace

std::optional<ModuleProfile> findProfile(int model)
{
    for (const ModuleProfile& profile : kProfiles) {
        if (profile.model == model)
            return profile;
    }
    return std::nullopt;
}

void applyProfile(NippaClient& client, int model)
{
    client.setConfigurationInstanceID(100);
    client.setT_O_InstanceID(101);
    client.setO_T_InstanceID(102);
    client.setT_O_RealTimeFormat(RealTimeFormat::Modeless);
    client.setT_O_OwnerRedundant(false);
    client.setT_O_Priority(Priority::Scheduled);
    client.setT_O_VariableLength(false);
    client.setT_O_ConnectionType(ConnectionType::PointToPoint);
    client.setO_T_RealTimeFormat(RealTimeFormat::Header32Bit);
    client.setO_T_OwnerRedundant(false);
    client.setO_T_Priority(Priority::Scheduled);
    client.setO_T_VariableLength(false);
    client.setO_T_ConnectionType(ConnectionType::PointToPoint);
    // The interval is in microseconds: 100000 asks for a datagram every 100 ms.
    client.setRequestedPacketRate_O_T(100000);
    client.setRequestedPacketRate_T_O(100000);

    ElectronicKeySegment key;
    key.segmentType = 0x34;
    key.keyFormat = 4;
    key.vendorID = kVendorID;
    // For an unknown model the lengths stay as the client had them and the key keeps its default
    // product code.
    if (const auto profile = findProfile(model)) {
        client.setT_O_Length(profile->inputSize);
        client.setO_T_Length(profile->outputSize);
        key.productCode = profile->productCode;
    }
    client.setElectronicKeySegment(key);
}

// Two byte offsets share one index: with model 6431 and its base of 32, offsets 4 and 5 both give
// 34. An unknown model or a negative base gives 0.
uint32_t rangeIndex(int model, int offset)
{
    const auto profile = findProfile(model);
    if (!profile || profile->rangeBase < 0)
        return 0;
    return static_cast<uint32_t>(offset / 2 + profile->rangeBase);
}

}  // namespace eip
