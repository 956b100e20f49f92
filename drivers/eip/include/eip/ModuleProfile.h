// The models of remote I/O modules the driver serves: their data sizes,
// electronic keys and where the analog input models report each channel's
// range code; and the connection settings every model shares.
#pragma once

#include "eip/NippaClient.h"

#include <cstdint>
#include <optional>

namespace eip {

struct ModuleProfile {
    int model;
    uint16_t inputSize;   // T->O data bytes
    uint16_t outputSize;  // O->T data bytes
    uint16_t productCode;
    int rangeBase;  // -1: the model has no range codes
};

// The profile of `model`, or none for a model outside the table.
std::optional<ModuleProfile> findProfile(int model);

// Common settings, the model's sizes and the electronic key, in that order.
void applyProfile(Ostra::Net::Nippa::NippaClient& client, int model);

// Range index of an AI item whose offset text reads `offset`; 0 on models
// without range codes.
uint32_t rangeIndex(int model, int offset);

}  // namespace eip
