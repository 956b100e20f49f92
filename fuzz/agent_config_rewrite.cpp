// The service settings the certificate installation rewrites and the
// device identity reads, from the input in a device root in a temporary
// folder: WebSecure.json gets the new certificate's and key's names
// (updateWebSecureCertificate), mosquitto.conf's active certfile and
// keyfile lines point at them (rewriteMosquittoTls), both staged and renamed
// in as an installation does; the OPC UA server's name and port are read
// from UAServerConfig.xml and the broker's port from mosquitto.conf. The
// input is cut at NUL bytes into WebSecure.json, mosquitto.conf,
// UAServerConfig.xml, the certificate's name and the key's name (names with
// a control character are refused by the installers and not used).
// Invariants: WebSecure.json still parses with the same members and names
// the new files where it had names; mosquitto.conf keeps its other lines
// and changes no line that is no certfile or keyfile line; names and ports read
// for a reply hold no line break, ports only digits.
#include "agent_sandbox.h"

#include "Certificates.h"
#include "DeviceIdentity.h"
#include "DeviceUpdate.h"
#include "Files.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

const fuzz::Workspace& workspace = fuzz::agentDeviceRoot("config");

const char* const kWebSecure = "app/Web/public/File/WebSecure.json";
const char* const kMosquittoConf = "app/MQTT/Broker/mosquitto.conf";
const char* const kOpcUaConfig = "app/runtime/project/plugin/server/UAServerConfig.xml";

[[noreturn]] void fail(const std::string& why)
{
    fuzz::agentFail("agent_config_rewrite", why);
}

std::string read(const char* relative)
{
    std::string text;
    agent::readText(workspace.path() + "/" + relative, text);
    return text;
}

agent::JsonDocument parse(const std::string& text)
{
    return agent::JsonDocument(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// The names of the members of `json` and, for objects, of theirs.
std::string shape(const cJSON* json)
{
    std::string names;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, json)
    {
        names += (member->string != nullptr ? member->string : "") + std::string("{") + shape(member) + "}";
    }
    return names;
}

void checkWebSecure(const std::string& before, const std::string& certificate, const std::string& key)
{
    const std::string after = read(kWebSecure);
    const agent::JsonDocument old = parse(before);
    const cJSON* connection = old ? cJSON_GetObjectItem(old.get(), "Connection") : nullptr;
    if (connection == nullptr) {
        if (after != before)
            fail("WebSecure.json changed although it has no Connection object");
        return;
    }
    const agent::JsonDocument updated = parse(after);
    if (!updated)
        fail("the rewritten WebSecure.json does not parse");
    const agent::JsonDocument reprinted = parse(agent::printJson(old.get(), true));
    if (shape(updated.get()) != shape(reprinted.get()))
        fail("the rewrite of WebSecure.json lost or gained members");
    const cJSON* newConnection = cJSON_GetObjectItem(updated.get(), "Connection");
    for (const auto& [member, name] : {std::make_pair("cert", &certificate), std::make_pair("key", &key)}) {
        if (!cJSON_IsString(cJSON_GetObjectItem(connection, member)))
            continue;
        const char* value = cJSON_GetStringValue(cJSON_GetObjectItem(newConnection, member));
        if (value == nullptr || *name != value)
            fail("WebSecure.json does not name the installed file");
    }
}

void checkMosquittoConf(const std::string& before, const std::string& certificate, const std::string& key)
{
    const std::string after = read(kMosquittoConf);
    const std::vector<std::string> old = lines(before), rewritten = lines(after);
    if (old.size() != rewritten.size())
        fail("the rewrite of mosquitto.conf lost or gained lines");
    bool replaced = false;
    for (size_t i = 0; i < old.size(); ++i) {
        if (old[i] == rewritten[i])
            continue;
        replaced = true;
        const bool certfile = rewritten[i] == "certfile /app/Certificates/MQTT/broker/certs/" + certificate &&
            old[i].find("certfile ") != std::string::npos;
        const bool keyfile = rewritten[i] == "keyfile /app/Certificates/MQTT/broker/private/" + key &&
            old[i].find("keyfile ") != std::string::npos;
        if (!certfile && !keyfile)
            fail("the rewrite of mosquitto.conf changed a line that is no certfile or keyfile line");
    }
    // Unchanged lines may still have been rewritten as they were, each then
    // ending in a line feed.
    if (!replaced && after != before && after != before + "\n")
        fail("mosquitto.conf changed although no line was replaced");
}

bool onlyDigits(const std::string& text)
{
    return text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    workspace.clear();
    const std::vector<std::string> parts = fuzz::splitParts(data, size, 5);
    workspace.write(kWebSecure, parts[0]);
    workspace.write(kMosquittoConf, parts[1]);
    workspace.write(kOpcUaConfig, parts[2]);
    const std::string& certificate = parts[3];
    const std::string& key = parts[4];

    if (agent::readOpcUaNodeName().find_first_of("\r\n") != std::string::npos)
        fail("the OPC UA server name holds a line break");
    if (!onlyDigits(agent::readOpcUaPort()) || !onlyDigits(agent::readBrokerPort()))
        fail("a port holds more than digits");

    if (!agent::isPlainFileName(certificate) || !agent::isPlainFileName(key))
        return 0;
    agent::DeviceUpdate update;
    agent::updateWebSecureCertificate(update, certificate, key);
    if (agent::rewriteMosquittoTls(update, certificate, key) != 0)
        fail("mosquitto.conf could not be rewritten in a writable folder");
    if (!update.commit())
        fail("the rewritten settings could not be renamed in");
    checkWebSecure(parts[0], certificate, key);
    checkMosquittoConf(parts[1], certificate, key);
    return 0;
}
