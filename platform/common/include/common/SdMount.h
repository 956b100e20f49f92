// The SD card of the device, mounted at a fixed folder.
#pragma once

#include "common/Export.h"

#include <string>

class COMMON_API SdMount {
public:
    // True when the card is usable at `mountPoint` (looked up through
    // platform::hostPath): a writable folder. `message` (may be null) gets
    // a short text of the state or of the reason it is not usable.
    static bool MountSd(const std::string& mountPoint, std::string* message);
};
