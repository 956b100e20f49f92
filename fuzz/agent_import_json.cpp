// The JSON steps of a project import, on files from the input in a device
// root in a temporary folder: the device's and the upload's serial-port
// settings merged (mergeComPortSettings), and the scaling files of the RTU
// and TCP modules turned into topic files (convertScalingFiles). The input
// is cut at NUL bytes into the device's ComPortInterfaceSetting.json, the
// upload's, then RtuScalingVariable.json, the RTU Module.json,
// TcpScalingVariable.json and the TCP Module.json.
// Invariants: what the steps write parses again; the merged settings keep
// the member names of the file they are based on, and the members of a
// port other than its six settings; a topic file has one member per module
// of its scaling file.
#include "agent_sandbox.h"

#include "Files.h"
#include "ProjectTransfer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const fuzz::Workspace& workspace = fuzz::agentDeviceRoot("import");

const char* const kDeviceSettings = "app/Web/public/File/ComPortInterfaceSetting.json";
const char* const kUploadSettings = "dev/shm/proj_tmp/File/ComPortInterfaceSetting.json";
const char* const kPortSettings[] = {"DevicePath", "BaudRate", "DataBits", "Parity", "StopBits", "PollingRate"};

struct Module {
    const char* scaling;
    const char* modules;
    const char* topics;
};
const Module kModules[] = {
    {"dev/shm/proj_tmp/File/RTU_Module/RtuScalingVariable.json", "dev/shm/proj_tmp/File/RTU_Module/Module.json",
        "dev/shm/proj_tmp/File/RTU_Module/RtuScalingToMqttVariable.json"},
    {"dev/shm/proj_tmp/File/TCP_Module/TcpScalingVariable.json", "dev/shm/proj_tmp/File/TCP_Module/Module.json",
        "dev/shm/proj_tmp/File/TCP_Module/TcpScalingToMqttVariable.json"},
};

[[noreturn]] void fail(const std::string& why)
{
    fuzz::agentFail("agent_import_json", why);
}

agent::JsonDocument parse(const std::string& text)
{
    return agent::JsonDocument(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::vector<std::string> memberNames(const cJSON* json)
{
    std::vector<std::string> names;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, json)
    {
        names.emplace_back(member->string != nullptr ? member->string : "");
    }
    return names;
}

bool isPortSetting(const char* name)
{
    for (const char* setting : kPortSettings) {
        if (name != nullptr && ::strcasecmp(name, setting) == 0)
            return true;
    }
    return false;
}

// Name and value alike, compared as printed: cJSON_Compare takes two
// members of one name for the same one.
bool sameMember(const cJSON* a, const cJSON* b)
{
    return (a->string == nullptr) == (b->string == nullptr) &&
        (a->string == nullptr || std::strcmp(a->string, b->string) == 0) &&
        agent::printJson(a, false) == agent::printJson(b, false);
}

// Every member of the device's port that is not one of its settings is
// still there, at its place, unchanged.
bool keepsOtherMembers(const cJSON* devicePort, const cJSON* mergedPort)
{
    const cJSON* merged = mergedPort != nullptr ? mergedPort->child : nullptr;
    for (const cJSON* member = devicePort->child; member != nullptr; member = member->next, merged = merged->next) {
        if (merged == nullptr)
            return false;
        if (!isPortSetting(member->string) && !sameMember(member, merged))
            return false;
    }
    return merged == nullptr;
}

// The document as the agent writes it and reads it back (numbers out of
// range become null).
agent::JsonDocument reprinted(const cJSON* json)
{
    return json != nullptr ? parse(agent::printJson(json, true)) : agent::JsonDocument(nullptr, cJSON_Delete);
}

void checkMergedSettings(const std::string& deviceText, const std::string& uploadText)
{
    const agent::JsonDocument device = reprinted(parse(deviceText).get());
    const agent::JsonDocument uploaded = reprinted(parse(uploadText).get());
    // The upload's settings, or the device's when they have more ports.
    const bool onDevice = cJSON_GetArraySize(uploaded.get()) < cJSON_GetArraySize(device.get());
    const cJSON* base = onDevice ? device.get() : uploaded.get();
    std::string written;
    if (!agent::readText(workspace.path() + "/" + kUploadSettings, written)) {
        if (base != nullptr)
            fail("the merged serial-port settings were not written");
        return;
    }
    if (base == nullptr)
        fail("serial-port settings were written from nothing");
    const agent::JsonDocument merged = parse(written);
    if (!merged)
        fail("the merged serial-port settings do not parse");
    if (memberNames(merged.get()) != memberNames(base))
        fail("the merged serial-port settings lost or gained members");
    if (!onDevice)
        return;
    const cJSON* mergedPort = merged->child;
    for (const cJSON* port = device->child; port != nullptr; port = port->next, mergedPort = mergedPort->next) {
        if (!keepsOtherMembers(port, mergedPort))
            fail("the merge changed a member that is not a port setting");
    }
}

void checkTopics(const Module& module, const std::string& scalingText)
{
    std::string written;
    if (!agent::readText(workspace.path() + "/" + module.topics, written))
        fail("no topic file was written");
    const agent::JsonDocument topics = parse(written);
    if (!topics)
        fail("a topic file does not parse");
    const agent::JsonDocument scaling = parse(scalingText);
    if (scaling && memberNames(topics.get()) != memberNames(scaling.get()))
        fail("a topic file does not have one member per module");
    if (!scaling && written != "{}")
        fail("an unreadable scaling file gave topics");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    workspace.clear();
    const std::vector<std::string> parts = fuzz::splitParts(data, size, 6);
    workspace.write(kDeviceSettings, parts[0]);
    workspace.write(kUploadSettings, parts[1]);
    for (size_t i = 0; i < 2; ++i) {
        workspace.write(kModules[i].scaling, parts[2 + 2 * i]);
        workspace.write(kModules[i].modules, parts[3 + 2 * i]);
    }
    if (!agent::mergeComPortSettings() || !agent::convertScalingFiles())
        fail("an import step failed on a writable folder");
    checkMergedSettings(parts[0], parts[1]);
    for (size_t i = 0; i < 2; ++i)
        checkTopics(kModules[i], parts[2 + 2 * i]);
    return 0;
}
