#include "common/SdMount.h"

#include "platform/HostPath.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A card folder without a card behind it is a folder of the root file
// system: writing there would fill the device's own storage.
bool isMountPoint(const std::string& folder)
{
    struct stat self {}, parent {};
    if (::stat(folder.c_str(), &self) != 0 || ::stat((folder + "/..").c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace

bool SdMount::MountSd(const std::string& mountPoint, std::string* message)
{
    const std::string folder = platform::hostPath(mountPoint);
    std::string text;
    std::error_code error;
    bool usable = false;
    if (!std::filesystem::is_directory(folder, error))
        text = "SD card folder " + mountPoint + " is missing";
    else if (folder == mountPoint && !isMountPoint(folder))
        text = "No SD card mounted at " + mountPoint;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        text = "SD card at " + mountPoint + " is not writable";
    else {
        text = "SD card ready at " + mountPoint;
        usable = true;
    }
    if (message != nullptr)
        *message = text;
    return usable;
}
