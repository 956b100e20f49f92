/*
 * Moves projects, merges, logs, certificates and updates between staging folders and the device's
 * own folders. The stage and export steps prepare a folder and point one shared link at it. The
 * apply steps later unpack what was uploaded there, adjust it, and hand it to a DeviceUpdate that
 * is committed last, after which the services are restarted. The free functions prepare uploaded
 * JSON files for an import, query the mount table and wrap system commands. A stage step has to
 * come before its apply step, since staging empties the folder.
 */
#include "ProjectTransfer.h"

#include "Archive.h"
#include "DeviceIdentity.h"
#include "DeviceUpdate.h"
#include "Files.h"
#include "Programs.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <functional>
#include <exception>
#include <filesystem>
#include <mntent.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace agent {

namespace {

// Shared by the stage steps and the export: relink drops the old link first, so the last step to
// run decides what is reached here.
const char* const kLink = "/mnt/sftp";
const char* const kWebFiles = "/app/Web/public/File";
const char* const kRuntimeProject = "/app/runtime/project";
const char* const kImportFolder = "/dev/shm/proj_tmp";
const char* const kMergeFolder = "/dev/shm/merge";
const char* const kExportFolder = "/dev/shm/project";

std::string web(const std::string& name) { return devicePath(std::string(kWebFiles) + "/" + name); }
// The upload's counterpart of web(): an unpacked project archive has its web files under File, so
// the same name can be compared on both sides.
std::string upload(const std::string& name) { return devicePath(std::string(kImportFolder) + "/File/" + name); }

// Makes the agent's own staging folder, then links it at /mnt/sftp.
bool stageFolder(const std::string& fixedFolder)
{
    const std::string folder = devicePath(fixedFolder);
    // A refused folder returns before relink, so the link is not pointed at something the agent
    // does not own.
    if (!makeStagingFolder(folder))
        return false;
    return relink(folder, devicePath(kLink));
}

// The regular files of a folder whose name satisfies `accept`, sorted by name.
std::vector<std::string> filesIn(const std::string& folder, const std::function<bool(const std::string&)>& accept)
{
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened gives an empty listing and so
    // an empty result, not an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        std::error_code typeError;
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(typeError) && accept(name))
            found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void addText(cJSON* object, const char* key, const std::string& value)
{
    // cJSON copies the characters, so a temporary string may be passed, and the new item then
    // belongs to `object` and is freed with it.
    cJSON_AddItemToObject(object, key, cJSON_CreateString(value.c_str()));
}

// The device keeps its own copy of a file the upload also brings: it is laid
// over the uploaded one, which then carries it through unchanged.
bool keepDevicesFile(const std::string& name)
{
    const std::string own = web(name);
    // The copy is needed only when both sides have the file. If the device has none, the uploaded
    // one goes through as it came, and if the upload has none, there is nothing to lay over.
    if (!exists(own) || !exists(upload(name)) || copyOnto(own, upload(name)))
        return true;
    std::fprintf(stderr, "Import failed: %s cannot be kept\n", name.c_str());
    return false;
}

// cp -rf of a device file onto another place, when it exists.
bool copyIfPresent(DeviceUpdate& update, const std::string& src, const std::string& dst)
{
    // A missing source counts as success, so optional files do not stop the update, while a failed
    // copy does.
    return !exists(src) || update.copyFile(src, dst);
}

// A source folder of an update; invalid when missing. False when something other
// than a plain folder stands at its place.
bool openSourceFolder(const std::string& base, const std::string& relative, FileHandle& folder)
{
    folder = openFolderBelow(base, relative);
    // ENOENT passes with an invalid handle, which lets a caller skip an optional folder by testing
    // valid(). A link or a plain file in that place gives another errno and stops the update.
    if (folder.valid() || errno == ENOENT)
        return true;
    std::fprintf(stderr, "Update refused: %s/%s is not a plain folder\n", base.c_str(), relative.c_str());
    return false;
}

// The module names of a module folder's Module.json, read and parsed once
// for all the lookups of one conversion: a module is looked up by its key in
// every group of the file, the first group holding the key giving its entry.
class ModuleNames {
public:
    explicit ModuleNames(const std::string& moduleFolder);
    // The module's ModuleName; empty (and logged) when Module.json cannot be
    // read or parsed, or its first entry of the key has no name.
    std::string find(const std::string& moduleKey) const;

private:
    JsonDocument modules_{nullptr, cJSON_Delete};
    // The pointers lead into the tree owned by modules_, so they hold only as long as that
    // document is neither replaced nor changed.
    std::unordered_map<std::string, const cJSON*> byKey_;
};

ModuleNames::ModuleNames(const std::string& moduleFolder)
{
    std::string text;
    if (!readText(moduleFolder + "/Module.json", text)) {
        std::perror("Failed to open module file");
        return;
    }
    // On a parse failure modules_ stays null, which find takes as the sign that no lookup is
    // possible.
    modules_.reset(cJSON_Parse(text.c_str()));
    if (!modules_) {
        const char* at = cJSON_GetErrorPtr();
        std::fprintf(stderr, "Error parsing JSON: %.40s\n", at != nullptr ? at : "");
        return;
    }
    const cJSON* group = nullptr;
    cJSON_ArrayForEach(group, modules_.get())
    {
        // Only an object's members have keys (an array's have none); of
        // members sharing a key the first counts.
        for (const cJSON* module = group->child; module != nullptr && module->string != nullptr; module = module->next)
            byKey_.emplace(module->string, module);
    }
}

std::string ModuleNames::find(const std::string& moduleKey) const
{
    // The constructor has already logged the reason, so this returns quietly and does not repeat
    // it for every module.
    if (!modules_)
        return {};
    const auto found = byKey_.find(moduleKey);
    if (found == byKey_.end()) {
        std::fprintf(stderr, "Module not found for key: %s\n", moduleKey.c_str());
        return {};
    }
    // One null test covers a missing entry and a value that is not a string, because
    // cJSON_GetStringValue gives null for both. The key is matched without regard to case.
    const char* name = cJSON_GetStringValue(cJSON_GetObjectItem(found->second, "ModuleName"));
    if (name == nullptr) {
        std::fprintf(stderr, "ModuleName not found for key: %s\n", moduleKey.c_str());
        return {};
    }
    return name;
}

// Every change to the device's folders is staged first and renamed in at
// the end, so a failure at any step leaves the device as it was.
bool importSequence()
{
    // Both rewrite files inside the unpacked upload, so they must run before its File folder is
    // handed to the update further down.
    if (!mergeComPortSettings() || !convertScalingFiles())
        return false;
    // The device's own copies are laid over the uploaded ones here, for the same reason: once File
    // has been copied into the update, a change to the upload would come too late.
    for (const char* kept : {"AccountSetting.json", "VELDRAUtility", "Version.txt"}) {
        if (!keepDevicesFile(kept))
            return false;
    }
    const std::string staging = devicePath(kImportFolder);
    FileHandle project, factory, files;
    if (!openSourceFolder(staging, "project", project) || !openSourceFolder(devicePath(kWebFiles), "Factory", factory))
        return false;
    DeviceUpdate update;
    if (!update.replaceContents(project.get(), devicePath(kRuntimeProject)) ||
        !copyIfPresent(update, web("WebSecure.json"), devicePath("/app/Web/Temporary/File/WebSecure.json")) ||
        (factory.valid() && !update.copyContents(factory.get(), devicePath(kWebFiles))))
        return false;
    // The upload's Factory folder is dropped before File is opened and copied, so it does not
    // travel into the device's web files. The factory files staged above come from the device
    // itself.
    removeTree(upload("Factory"));
    if (!openSourceFolder(staging, "File", files) ||
        (files.valid() && !update.copyContents(files.get(), devicePath(kWebFiles))))
        return false;
    const std::string broker = devicePath("/app/MQTT/Broker");
    // The path is asked of the update because the files copied just before are staged and not yet
    // renamed in, so the plain device path could still lead to the old broker settings.
    if (!copyIfPresent(update, update.current(web("IoT_Platform/acl")), broker + "/acl") ||
        !copyIfPresent(update, update.current(web("IoT_Platform/mosquitto.conf")), broker + "/mosquitto.conf") ||
        !update.commit())
        return false;
    // Reached only after a successful commit. A failed import keeps its staging folder until the
    // next stageImport empties it.
    removeTree(staging);
    return true;
}

}  // namespace

std::string ProjectTransfer::updateFolder() const
{
    // A fixed path, which callers still have to pass through devicePath.
    return updateOnInternalStorage_ ? "/mnt/update" : "/mnt/SD/update";
}

bool ProjectTransfer::prepareUpdateDirectory()
{
    // Finding this device node switches the object to the SD card, and prepareUpdateDirectory
    // never switches it back. runFirmwareUpdate later picks its folder from the same flag, so this
    // must have run on the same object first.
    if (exists(devicePath("/dev/ubi0_0")))
        updateOnInternalStorage_ = false;
    if (updateOnInternalStorage_) {
        // Removed beforehand because makeStagingFolder refuses a link or a folder of another
        // owner, and either would otherwise block the update.
        removeTree(devicePath("/mnt/update"));
        return stageFolder("/mnt/update");
    }
    const std::string partition = "/dev/mmcblk0p1";
    // If the card is not mounted yet, this clears a folder lying beneath the mount point. Whatever
    // the card itself holds there is emptied by stageFolder after the mount.
    removeTree(devicePath("/mnt/SD/update"));
    // Dropped before the mount is tried, so a failure below does not leave the link pointing at an
    // earlier folder.
    removeLink(devicePath(kLink));
    if (!isMounted(partition))
        runProgram({"mount", partition, devicePath("/mnt/SD")});
    // The mount table decides, not the exit status of mount, and without the card nothing is
    // staged on the bare mount point.
    return isMounted(partition) && stageFolder("/mnt/SD/update");
}

bool ProjectTransfer::exportProject(int clientSocket)
{
    const std::string folder = devicePath(kExportFolder);
    if (!makeStagingFolder(folder))
        return false;
    // A copy cut short (no room in memory) is not offered, nor left there.
    for (const char* copied : {kWebFiles, "/app/Web/cgi-bin", kRuntimeProject}) {
        if (!copyInto(devicePath(copied), folder)) {
            removeTree(folder);
            return false;
        }
    }
    // The same three files that an import keeps from the device are left out of the archive, so
    // they must go before tar runs.
    for (const char* kept : {"AccountSetting.json", "VELDRAUtility", "Version.txt"})
        removeTree(folder + "/File/" + kept);
    const std::string archive = "Project_" + localAddressOfSocket(clientSocket) + "_.tar";
    // The archive is written into the folder it packs, but tar is given the three copied folders
    // by name and so does not meet its own output.
    if (runProgram({"tar", "-c", "-f", folder + "/" + archive, "-C", folder, "File", "cgi-bin", "project"}) != 0)
        return false;
    // Once packed, the copies are removed so that the archive alone is left behind the link and
    // their memory is given back.
    for (const char* copied : {"File", "cgi-bin", "project"})
        removeTree(folder + "/" + copied);
    return relink(folder, devicePath(kLink));
}

bool ProjectTransfer::stageDataLog()
{
    const std::string datalog = devicePath("/mnt/SD/Datalog");
    if (!exists(datalog))
        return false;
    // Linked directly and not through stageFolder, which would empty the log folder.
    return relink(datalog, devicePath(kLink));
}

bool ProjectTransfer::stageImport() { return stageFolder(kImportFolder); }

bool ProjectTransfer::stageMerge() { return stageFolder(kMergeFolder); }

bool ProjectTransfer::stageCertificates() { return stageFolder("/dev/shm/cert_tmp"); }

bool ProjectTransfer::stageWebFiles()
{
    const std::string temp = devicePath("/dev/shm/temp");
    if (!makeStagingFolder(temp))
        return false;
    if (!copyInto(devicePath(kWebFiles), temp)) {
        removeTree(temp);
        return false;
    }
    // copyInto makes a File folder inside temp, and the link goes to that one, so the web files
    // appear directly under it.
    return relink(temp + "/File", devicePath(kLink));
}

int ProjectTransfer::applyProjectImport()
{
    // Without exactly one archive that unpacks cleanly there is no project to
    // put in place of the current one: refuse before anything is removed.
    const std::string folder = devicePath(kImportFolder);
    const std::vector<std::string> archives =
        filesIn(folder, [](const std::string& name) { return endsWith(name, ".tar"); });
    // The count is tested first because front() on an empty list is undefined. The folders in the
    // last argument are the ones this import will later write to.
    if (archives.size() != 1 ||
        extractTar(archives.front(), folder, {devicePath("/app/runtime"), devicePath(kWebFiles)}) != 0) {
        std::fprintf(stderr, "Import refused: the upload holds no single readable project archive\n");
        return 1;
    }
    bool succeeded = false;
    try {
        // An exception from any step ends here as a failed import, so sync still runs and the
        // caller gets 1 instead of the exception.
        succeeded = importSequence();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Import failed: %s\n", error.what());
    }
    runProgram({"sync"});
    if (!succeeded)
        return 1;
    // The services are restarted only once the new files are in place; after a failure they keep
    // running on the files they had.
    systemctl("restart", "zq-runtime.service");
    systemctl("restart", "zq-broker.service");
    systemctl("restart", "zq-lumoraService.service");
    return 0;
}

int ProjectTransfer::applyMerge()
{
    const std::string folder = devicePath(kMergeFolder);
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) {
        std::fprintf(stderr, "Unable to open directory: %s\n", ec.message().c_str());
        return 1;
    }
    try {
        std::vector<fs::path> uploads;
        // The listing is read to its end before anything is unpacked into the same folder, so
        // extracted files are not mistaken for uploaded archives.
        for (const fs::directory_entry& entry : listing)
            uploads.push_back(entry.path());
        std::vector<UploadedArchive> archives;
        for (const fs::path& path : uploads) {
            std::error_code statError;
            // symlink_status does not follow links, so a link to an archive shows as a link and is
            // skipped by the regular-file test.
            const fs::file_status status = fs::symlink_status(path, statError);
            if (statError) {
                std::fprintf(stderr, "Unable to get file properties: %s\n", statError.message().c_str());
                continue;
            }
            if (!fs::is_regular_file(status))
                continue;
            const std::string name = path.filename().string();
            // The ending may stand anywhere in the name and .zip is tried first: "a.tar.gz" is
            // taken as a tar, "a.zip.tar" as a zip.
            if (name.find(".zip") != std::string::npos)
                archives.push_back({path.string(), true});
            else if (name.find(".tar") != std::string::npos)
                archives.push_back({path.string(), false});
        }
        // An archive that cannot be unpacked whole leaves the device as it was.
        if (extractArchives(archives, folder, {devicePath(kWebFiles), devicePath(kRuntimeProject)}) != 0) {
            std::fprintf(stderr, "Merge refused: the uploaded archives could not be unpacked\n");
            return 1;
        }
        FileHandle files, project;
        DeviceUpdate update;
        // The archives carry full device paths, so their content lies under app/ in the merge
        // folder. Either part may be missing and is then skipped. The commit comes last in the
        // chain, so a failure in any earlier step prevents it.
        if (!openSourceFolder(folder, "app/Web/public/File", files) ||
            !openSourceFolder(folder, "app/runtime/project", project) ||
            (files.valid() && !update.copyContents(files.get(), devicePath(kWebFiles))) ||
            (project.valid() && !update.copyContents(project.get(), devicePath(kRuntimeProject))) ||
            !update.commit()) {
            std::fprintf(stderr, "Merge failed: the device's files are left as they were\n");
            return 1;
        }
        systemctl("restart", "zq-runtime.service");
        systemctl("restart", "zq-lumoraService.service");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Merge failed: %s\n", error.what());
        removeTree(folder);
        return 1;
    }
}

bool ProjectTransfer::stopServices()
{
    systemctl("stop", "zq-runtime.service");
    systemctl("stop", "zq-broker.service");
    systemctl("stop", "zq-lumoraService.service");
    // True whatever systemctl reported, because the helper drops the exit status.
    return true;
}

int ProjectTransfer::runFirmwareUpdate()
{
    const std::string folder = devicePath(updateFolder());
    const std::vector<std::string> archives = filesIn(folder, [](const std::string& name) {
        // rfind with position 0 tests only the start of the name: "zq-arm64_a.tar" is taken,
        // "old_zq-arm64.tar" is not.
        return name.rfind("zq-arm64", 0) == 0 && endsWith(name, ".tar");
    });
    for (const std::string& archive : archives)
        extractTar(archive, folder);
    runProgram({"sync"});
    RunOptions options;
    options.workingDirectory = folder;
    // The script name is relative and resolves through the working directory set above, and the
    // folder is also passed as its argument. A script that could not be started gives -1 and is
    // handled like one that failed.
    if (runProgram({"bash", "command_utility.sh", folder}, options) != 0) {
        removeTree(folder);
        return 1;
    }
    // Written only after the script returned 0, so the marker stands for a finished installation.
    writeInstallMarker();
    return 0;
}

bool mergeComPortSettings()
{
    // Without the project's file the device keeps its own as it is.
    if (!exists(upload("ComPortInterfaceSetting.json")))
        return true;
    JsonDocument device = parseJsonFile(web("ComPortInterfaceSetting.json"));
    JsonDocument uploaded = parseJsonFile(upload("ComPortInterfaceSetting.json"));
    // A file that cannot be read or parsed counts as 0 ports, which lets the comparison below
    // handle it without a case of its own.
    const int deviceCount = device ? cJSON_GetArraySize(device.get()) : 0;
    const int uploadedCount = uploaded ? cJSON_GetArraySize(uploaded.get()) : 0;
    const cJSON* result = uploaded.get();
    // With fewer ports in the upload, the device's document is the base and takes over the
    // uploaded values: 4 ports on the device and 2 uploaded give 4, at most two of them changed.
    // With as many or more, the uploaded document is used whole. An unreadable upload counts 0,
    // changes nothing in the loop and leaves the device's settings as the result.
    if (uploadedCount < deviceCount) {
        static const char* const kPortKeys[] = {"DevicePath", "BaudRate", "DataBits", "Parity", "StopBits", "PollingRate"};
        const cJSON* port = nullptr;
        cJSON_ArrayForEach(port, uploaded.get())
        {
            // A port that only the upload knows is not added to the device's document.
            cJSON* own = cJSON_GetObjectItemCaseSensitive(device.get(), port->string);
            if (own == nullptr)
                continue;
            for (const char* key : kPortKeys) {
                const cJSON* value = cJSON_GetObjectItem(port, key);
                const cJSON* current = cJSON_GetObjectItem(own, key);
                if (value == nullptr || current == nullptr)
                    continue;
                // The lookup above ignores case but the replacement does not, so the device's own
                // spelling is needed, for instance "baudrate" found for "BaudRate". It is copied
                // because the replacement frees the item that holds it.
                const std::string ownKey = current->string;
                // The value still belongs to the uploaded document, so a duplicate is handed over;
                // sharing it would free it twice.
                cJSON_ReplaceItemInObjectCaseSensitive(own, ownKey.c_str(), cJSON_Duplicate(value, true));
            }
        }
        result = device.get();
    }
    // The result rides with the upload into the device's folder. With
    // neither file readable there is nothing sound to write: the device's
    // file stays.
    if (result == nullptr) {
        // Taken out of the upload so that the later copy of File does not put the unreadable file
        // over the device's own.
        removeTree(upload("ComPortInterfaceSetting.json"));
        return true;
    }
    if (writeText(upload("ComPortInterfaceSetting.json"), printJson(result, true)))
        return true;
    std::fprintf(stderr, "Import failed: the merged serial-port settings cannot be written\n");
    return false;
}

bool convertScalingFiles()
{
    struct Module {
        const char* folder;
        const char* topicFile;
        const char* scalingFile;
    };
    static const Module modules[] = {
        {"/dev/shm/proj_tmp/File/RTU_Module", "RtuScalingToMqttVariable.json", "RtuScalingVariable.json"},
        {"/dev/shm/proj_tmp/File/TCP_Module", "TcpScalingToMqttVariable.json", "TcpScalingVariable.json"},
    };
    for (const Module& module : modules) {
        const std::string folder = devicePath(module.folder);
        // An upload that already brings the topic file, or has no such module folder, gives false
        // here, and its conversion is skipped.
        if (createJsonIfMissing(folder, module.topicFile) &&
            !generateScalingToMqtt(folder, module.scalingFile, module.topicFile)) {
            std::fprintf(stderr, "Import failed: %s cannot be written\n", module.topicFile);
            return false;
        }
    }
    return true;
}

bool createJsonIfMissing(const std::string& folder, const std::string& fileName)
{
    const std::string path = folder + "/" + fileName;
    if (exists(path) || !isDirectory(folder))
        return false;
    // The empty object stays as the content when generateScalingToMqtt finds no usable source, so
    // the topic file exists and parses either way.
    return writeText(path, "{}");
}

bool generateScalingToMqtt(const std::string& moduleFolder, const std::string& scalingFile,
    const std::string& topicFile)
{
    std::string text;
    if (!readText(moduleFolder + "/" + scalingFile, text)) {
        std::perror("Failed to open source file");
        // A missing or unparsable source is not a failure of the import; false is kept for a topic
        // file that cannot be written.
        return true;
    }
    JsonDocument source(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!source) {
        const char* at = cJSON_GetErrorPtr();
        std::fprintf(stderr, "Error parsing JSON: %.40s\n", at != nullptr ? at : "");
        return true;
    }
    // The caller's folder path selects the topic prefix, so a path without "RTU_Module" in it gets
    // the TCP form.
    const std::string prefix = moduleFolder.find("RTU_Module") != std::string::npos ? "/MRTU_No." : "/MTCP_No.";
    const ModuleNames names(moduleFolder);
    JsonDocument topics(cJSON_CreateObject(), cJSON_Delete);
    const cJSON* module = nullptr;
    cJSON_ArrayForEach(module, source.get())
    {
        const std::string moduleKey = module->string != nullptr ? module->string : "";
        const std::string moduleName = names.find(moduleKey);
        // Made for each module even if all its variables are skipped, so a module without a name
        // still appears, with an empty object.
        cJSON* moduleTopics = cJSON_CreateObject();
        const cJSON* variable = nullptr;
        cJSON_ArrayForEach(variable, module)
        {
            const char* variableName = cJSON_GetStringValue(cJSON_GetObjectItem(variable, "VariableName"));
            if (variableName == nullptr || moduleName.empty())
                continue;
            const std::string variableKey = variable->string != nullptr ? variable->string : "";
            const std::string base = prefix + moduleKey + "_" + moduleName;
            std::string subscribe, publish;
            // Key "AO1" with VariableName "Speed" in RTU module "3" named "Pump" gives
            // "/MRTU_No.3_Pump/Holding_Registers/Scale_Speed/Subscribe" and the same with
            // "/Publish". An "AI" key gets a publish topic only, and other keys keep both topics
            // empty but still get an entry.
            if (variableKey.rfind("AO", 0) == 0) {
                subscribe = base + "/Holding_Registers/Scale_" + variableName + "/Subscribe";
                publish = base + "/Holding_Registers/Scale_" + variableName + "/Publish";
            } else if (variableKey.rfind("AI", 0) == 0) {
                publish = base + "/Input_Registers/Scale_" + variableName + "/Publish";
            }
            cJSON* entry = cJSON_CreateObject();
            addText(entry, "SubscribeTopic", subscribe);
            addText(entry, "PublishTopic", publish);
            cJSON_AddNumberToObject(entry, "SubscribeQos", 2);
            cJSON_AddNumberToObject(entry, "PublishQos", 2);
            cJSON_AddFalseToObject(entry, "Retain");
            cJSON_AddFalseToObject(entry, "TransformMqtt");
            // Ownership passes to moduleTopics here and to `topics` after the loop, so the one
            // JsonDocument frees the whole tree.
            cJSON_AddItemToObject(moduleTopics, variableKey.c_str(), entry);
        }
        cJSON_AddItemToObject(topics.get(), moduleKey.c_str(), moduleTopics);
    }
    return writeText(moduleFolder + "/" + topicFile, printJson(topics.get(), true));
}

bool isMounted(const std::string& device)
{
    FILE* table = ::setmntent(devicePath("/etc/mtab").c_str(), "r");
    if (table == nullptr)
        return false;
    bool mounted = false;
    mntent entry{};
    char buffer[4096];
    // The entry's strings point into `buffer`, which the next read overwrites, so the name is
    // compared at once. It must equal `device` exactly, and the first match ends the loop.
    while (!mounted && ::getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr)
        mounted = device == entry.mnt_fsname;
    ::endmntent(table);
    return mounted;
}

std::string installMarkerText(const std::tm& t)
{
    char text[96];
    // tm counts years from 1900 and months from 0, hence the two additions. Numbers are not
    // padded, so 7 minutes print as 7 and not 07. With a four-digit year the text has at most 49
    // characters and fits the buffer.
    std::snprintf(text, sizeof text, "%d/%d/%d-%d:%d:%d_VELDRA_Utility_InstallSuccess", t.tm_year + 1900,
        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

void writeInstallMarker()
{
    const std::string init = devicePath("/app/Eeprom/eeprom_init");
    const std::string write = devicePath("/app/Eeprom/eeprom_write");
    const std::string fini = devicePath("/app/Eeprom/eeprom_fini");
    RunOptions quiet;
    quiet.discardOutput = true;
    // The tools run in two rounds of init, write and fini: the first writes an empty text with its
    // output discarded, the second writes the marker.
    runProgram({init}, quiet);
    runProgram({write, ""}, quiet);
    runProgram({fini}, quiet);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    runProgram({init});
    runProgram({write, installMarkerText(local)});
    runProgram({fini});
}

void systemctl(const std::string& action, const std::string& unit)
{
    // The exit status is dropped, so a unit that fails to restart does not change the result of an
    // import or merge.
    runProgram({"systemctl", action, unit});
}

void rebootLater()
{
    // Blocks the calling thread for the whole five seconds, so anything that must happen before
    // the reboot has to be done beforehand or on another thread.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    runProgram({"reboot", "-f"});
}

}  // namespace agent
