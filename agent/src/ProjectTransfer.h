// The file work behind the transfer commands: staging folders linked at
// /mnt/sftp, the project export archive, project import and merge, the
// data-log and web-file access, the firmware update and stopping services.
// Staging steps return whether the link points at the prepared folder;
// apply steps return 0 (success) or 1 (failure).
#pragma once

#include <string>

namespace agent {

class ProjectTransfer {
public:
    bool prepareUpdateDirectory();
    bool exportProject(int clientSocket);
    bool stageDataLog();
    bool stageImport();
    bool stageMerge();
    bool stageWebFiles();
    bool stageCertificates();

    int runFirmwareUpdate();
    int applyProjectImport();
    int applyMerge();
    bool stopServices();

    // /mnt/update while the update is staged on internal storage, else /mnt/SD/update.
    std::string updateFolder() const;

private:
    bool updateOnInternalStorage_ = true;
};

// The steps of the import and update, usable on their own. The import's
// steps work on the upload (its serial-port settings merged with the
// device's, its topic files made) and are false when a file of it cannot be
// written; a topic file whose source cannot be read or parsed stays "{}".
bool mergeComPortSettings();
bool convertScalingFiles();
bool generateScalingToMqtt(const std::string& moduleFolder, const std::string& scalingFile,
    const std::string& topicFile);
bool createJsonIfMissing(const std::string& folder, const std::string& fileName);
bool isMounted(const std::string& devicePath);
// "2024/3/7-9:5:2_VELDRA_Utility_InstallSuccess" for the given local time.
std::string installMarkerText(const struct tm& localTime);
void writeInstallMarker();
// systemctl <action> <unit>, waited for; its status is not acted on.
void systemctl(const std::string& action, const std::string& unit);
// Sleeps 5 s, then reboots the device at once.
void rebootLater();

}  // namespace agent
