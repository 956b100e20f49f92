// Installing uploaded certificate archives into /app/Certificates and
// pointing the services that use them at the new files.
#include "Certificates.h"

#include "Archive.h"
#include "DeviceIdentity.h"
#include "DeviceUpdate.h"
#include "Files.h"
#include "ProjectTransfer.h"
#include "platform/XMLObject.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace agent {

namespace {

// Every installer follows one chain: unpackUpload unpacks the uploaded tar and lists its folder,
// installUploads hands each name to the first UploadRule that takes it, and the copies gather in
// one DeviceUpdate. The HTTPS and broker installers also edit a configuration file through that
// same update, so commitInstall puts files and settings in place in one step. Services are
// restarted only after the commit, and an installer that returns early reaches neither. The rules
// write into lists and flags local to the installer, which it checks afterwards to see that the
// needed kinds of file arrived.
const char* const kStaging = "/dev/shm/cert_tmp";
// Private keys are readable by their owner only; certificates by everyone.
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kCertificateMode = 0644;
constexpr mode_t kConfigurationMode = 0644;
const char* const kWebSecure = "/app/Web/public/File/WebSecure.json";
const char* const kMosquittoConf = "/app/MQTT/Broker/mosquitto.conf";

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Matches the extension anywhere in the name, not just at its end, and is case-sensitive:
// "server.crt.old" is taken, "SERVER.CRT" is not.
bool isCertificateName(const std::string& name)
{
    return contains(name, ".crt") || contains(name, ".pem") || contains(name, ".cer");
}

std::string store(const std::string& folder)
{
    return devicePath("/app/Certificates/" + folder);
}

// The trusted CA keeps only its last extension: myCA.crt -> VELDRAUtilityCA.crt.
std::string caTarget(const std::string& name)
{
    // Only the text from the last dot on is kept, so "root.ca.pem" becomes VELDRAUtilityCA.pem.
    // All CA uploads with the same extension therefore share one destination.
    const size_t dot = name.rfind('.');
    return store("MQTT/trusted/VELDRAUtilityCA" + (dot == std::string::npos ? std::string() : name.substr(dot)));
}

// The common start of every installer: find the archive, unpack it, open
// the unpacked folder (without following a link) and list its entries.
// Returns 0 or the installer's failure code.
int unpackUpload(FileHandle& extracted, std::vector<std::string>& names)
{
    const std::string staging = devicePath(kStaging);
    DIR* dir = ::opendir(staging.c_str());
    if (dir == nullptr) {
        std::perror("opendir");
        return 1;
    }
    std::string archive;
    // The first entry with ".tar" in its name wins. readdir promises no order, so with several
    // archives in the folder the choice is arbitrary.
    while (const dirent* entry = ::readdir(dir)) {
        if (contains(entry->d_name, ".tar")) {
            archive = staging + "/" + entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    if (archive.empty()) {
        std::fprintf(stderr, "No tar file found in %s\n", staging.c_str());
        return 1;
    }
    if (!makeStagingFolder(staging + "/extracted"))
        return 1;
    // Whatever extractTar returns, a refusal or the exit status of tar, becomes 2 here; failures
    // to find or open something give 1.
    if (extractTar(archive, staging + "/extracted") != 0)
        return 2;
    // Later reads go through this handle rather than through the path. The caller owns it and must
    // keep it open while its rules run.
    extracted = openFolderBelow(staging, "extracted");
    if (!extracted.valid() || !listFolder(extracted.get(), names)) {
        std::perror("opendir");
        return 1;
    }
    // Names end up in the services' configuration files, one setting a line.
    for (const std::string& name : names) {
        // One bad name refuses the whole upload, even if no rule would take that file. This runs
        // before any rule, so nothing has been staged yet.
        if (!isPlainFileName(name)) {
            std::fprintf(stderr, "Certificate archive refused: a member name holds a control character\n");
            return kArchiveRefused;
        }
    }
    return 0;
}

// How one kind of uploaded file is installed: which names it takes, and what
// installing one file does (false stops the whole installation).
struct UploadRule {
    // Rules are tried in list order, so a narrow test must stand before a broader one that also
    // accepts its names.
    std::function<bool(const std::string& name)> matches;
    // `extracted` is the open folder from unpackUpload and `name` an entry in it; the result goes
    // into `update`, not straight to the service.
    std::function<bool(DeviceUpdate& update, int extracted, const std::string& name)> install;
};

// Stages every uploaded file, in upload order, by the first rule that takes
// its name; false as soon as one installation fails.
bool installUploads(DeviceUpdate& update, int extracted, const std::vector<std::string>& names,
                    const std::vector<UploadRule>& rules)
{
    for (const std::string& name : names) {
        for (const UploadRule& rule : rules) {
            // A name that no rule takes falls through the inner loop and is ignored without a
            // message.
            if (!rule.matches(name))
                continue;
            if (!rule.install(update, extracted, name))
                return false;
            // Stops at the first taker, so each file is installed once: with the HTTPS rules,
            // "server.key.pem" is stored as a key and never reaches the certificate rule.
            break;
        }
    }
    return true;
}

// A rule that places its files into a store folder, emptied before each
// file, and records their names.
UploadRule placeInto(std::function<bool(const std::string&)> matches, std::string folder, mode_t mode,
                     std::vector<std::string>& placed)
{
    // The store path is worked out once and held by value, but `placed` is held by reference, so
    // the caller's list must outlive the rule.
    return {std::move(matches), [folder = store(folder), mode, &placed](DeviceUpdate& update, int extracted,
                                                                        const std::string& name) {
                if (!update.replaceContents(-1, folder) ||
                    copyCertificateFile(update, extracted, name, folder + "/" + name, mode) != 0)
                    return false;
                // Recorded only after a successful copy, so an empty list afterwards means that no
                // file of this kind arrived.
                placed.push_back(name);
                return true;
            }};
}

// A rule that copies its files to `target(name)`; a failed copy is reported
// and stops the installation when `fatal`.
UploadRule copyTo(std::function<bool(const std::string&)> matches, std::function<std::string(const std::string&)> target,
                  mode_t mode, const char* failure, bool fatal, bool* copied)
{
    return {std::move(matches), [target = std::move(target), mode, failure, fatal, copied](
                                    DeviceUpdate& update, int extracted, const std::string& name) {
                if (copyCertificateFile(update, extracted, name, target(name), mode) != 0) {
                    std::fprintf(stderr, "%s%s\n", failure, name.c_str());
                    // With `fatal` false the file counts as handled: the loop goes on to the next
                    // name and `copied` stays untouched.
                    return !fatal;
                }
                // The flag is only ever set, never cleared, so one successful copy is enough. Null
                // means the caller does not need to know.
                if (copied != nullptr)
                    *copied = true;
                return true;
            }};
}

// A certificate that is not a CA certificate (no "ca" in its name).
bool isOwnCertificateName(const std::string& name)
{
    // The "ca" test is a substring match on the lower-cased name: "broker.crt" is an own
    // certificate, while "myCA.crt" and "local.crt" both go on to the CA rule.
    return isCertificateName(name) && !contains(toLowerCopy(name), "ca");
}

// Renames everything staged in; reported when it cannot be.
bool commitInstall(DeviceUpdate& update)
{
    if (update.commit())
        return true;
    std::fprintf(stderr, "Certificate installation failed: the new files cannot be put in place\n");
    return false;
}

void restart(const std::vector<std::string>& units)
{
    // All units are stopped before the first is started again, so none of them comes up while
    // another still runs with the old files.
    for (const std::string& unit : units)
        systemctl("stop", unit);
    for (const std::string& unit : units)
        systemctl("start", unit);
}

}  // namespace

std::string toLowerCopy(std::string text)
{
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 0x7f, hence the cast to unsigned char first.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Refuses the bytes 0x00 to 0x1f and 0x7f. A line feed (0x0a) in a name would otherwise start a
// line of its own in mosquitto.conf once rewriteMosquittoTls writes the name there. Bytes from
// 0x80 up, as in UTF-8 names, pass.
bool isPlainFileName(const std::string& name)
{
    return std::none_of(name.begin(), name.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Reads the whole entry from the open folder and stages it under `destination` with the given
// mode. Returns 0 on success and 1 on failure, the reverse of the bool results around it.
int copyCertificateFile(DeviceUpdate& update, int folder, const std::string& name, const std::string& destination,
                        mode_t mode)
{
    // An empty source counts as a failed copy.
    std::string content;
    if (!readEntryText(folder, name, content) || content.empty())
        return 1;
    return update.writeFile(destination, content, mode) ? 0 : 1;
}

// Installs the web server's key and certificate, names them in WebSecure.json and restarts the web
// service. Both kinds must be in the archive; a missing one gives 1 before anything is committed.
int installHttpsCertificate()
{
    FileHandle extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    DeviceUpdate update;
    std::vector<std::string> keys, certificates;
    if (!installUploads(update, extracted.get(), names,
                        {placeInto([](const std::string& n) { return contains(n, ".key"); }, "HTTPS/key", kKeyMode, keys),
                         placeInto(isCertificateName, "HTTPS/certs", kCertificateMode, certificates)}))
        return 1;
    if (keys.empty() || certificates.empty()) {
        std::fprintf(stderr, "Missing key or cert files after extraction\n");
        return 1;
    }
    // Must come before the commit, since the edited WebSecure.json is staged in the same update.
    // It returns nothing: a file that cannot be read or parsed is reported and the installation
    // goes on.
    updateWebSecureCertificate(update, certificates.front(), keys.back());
    if (!commitInstall(update))
        return 1;
    restart({"zq-web.service"});
    return 0;
}

// Here a ".pem" file is the private key and a ".der" file the certificate, unlike the HTTPS
// upload, where ".pem" counts as a certificate. No configuration file is edited; the two services
// are just restarted after the commit.
int installOpcUaCertificate()
{
    FileHandle extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    DeviceUpdate update;
    std::vector<std::string> keys, certificates;
    if (!installUploads(
            update, extracted.get(), names,
            {placeInto([](const std::string& n) { return contains(n, ".pem"); }, "OPCUA/pkiserver/own/private",
                       kKeyMode, keys),
             placeInto([](const std::string& n) { return contains(n, ".der"); }, "OPCUA/pkiserver/own/certs",
                       kCertificateMode, certificates)}))
        return 1;
    if (keys.empty() || certificates.empty()) {
        std::fprintf(stderr, "Missing pem or der files after extraction\n");
        return 1;
    }
    if (!commitInstall(update))
        return 1;
    restart({"zq-runtime.service", "zq-lumoraService.service"});
    return 0;
}

// The key and the broker's own certificate are required, a CA certificate is optional. The
// own-certificate rule stands before the CA rule, whose test accepts every certificate name and so
// receives just what the former leaves over.
int installMqttBrokerCertificate()
{
    FileHandle extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    DeviceUpdate update;
    std::vector<std::string> keys, certificates;
    // A CA certificate that cannot be copied is reported and skipped.
    if (!installUploads(update, extracted.get(), names,
                        {placeInto([](const std::string& n) { return contains(n, ".key"); }, "MQTT/broker/private", kKeyMode, keys),
                         placeInto(isOwnCertificateName, "MQTT/broker/certs", kCertificateMode, certificates),
                         copyTo(isCertificateName, caTarget, kCertificateMode, "Failed to copy CA certificate: ", false,
                                nullptr)}))
        return 1;
    if (keys.empty() || certificates.empty()) {
        std::fprintf(stderr, "Missing key or cert files after extraction\n");
        // A missing file gives 2 here, the same value as a refused archive, where the HTTPS and
        // OPC UA installers return 1.
        return 2;
    }
    // The order matters: the configuration is staged first and committed with the files, and if it
    // cannot be rewritten the commit is skipped.
    if (rewriteMosquittoTls(update, certificates.front(), keys.back()) != 0 || !commitInstall(update))
        return 1;
    restart({"zq-broker.service"});
    return 0;
}

// Needs all three of key, own certificate and CA certificate, and any failed copy stops it. Files
// go in under their uploaded names through copyTo, which, unlike placeInto, does not empty the
// folder first.
int installMqttClientCertificate()
{
    FileHandle extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    DeviceUpdate update;
    bool key = false, certificate = false, ca = false;
    if (!installUploads(
            update, extracted.get(), names,
            {copyTo([](const std::string& n) { return contains(n, ".key"); },
                    [](const std::string& n) { return store("MQTT/client/private/" + n); }, kKeyMode,
                    "Failed to copy key file: ", true, &key),
             copyTo(isOwnCertificateName, [](const std::string& n) { return store("MQTT/client/certs/" + n); },
                    kCertificateMode, "Failed to copy certificate: ", true, &certificate),
             copyTo(isCertificateName, caTarget, kCertificateMode, "Failed to copy CA certificate: ", true, &ca)}))
        return 1;
    if (!key || !certificate || !ca) {
        std::fprintf(stderr, "Missing key, cert or CA cert files after extraction\n");
        return 2;
    }
    if (!commitInstall(update))
        return 1;
    restart({"zq-runtime.service", "zq-lumoraService.service"});
    return 0;
}

// Changes two values inside the "Connection" object and stages the whole document again. Each
// failure is printed and leaves the update without this file.
void updateWebSecureCertificate(DeviceUpdate& update, const std::string& certName, const std::string& keyName)
{
    const std::string path = devicePath(kWebSecure);
    std::string text;
    if (!readText(path, text)) {
        std::fprintf(stderr, "Failed to open WebSecure.json file.\n");
        return;
    }
    JsonDocument document(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!document) {
        std::fprintf(stderr, "Failed to parse WebSecure.json file.\n");
        return;
    }
    cJSON* connection = cJSON_GetObjectItem(document.get(), "Connection");
    if (connection == nullptr) {
        std::fprintf(stderr, "Failed to get Connection object from JSON.\n");
        return;
    }
    cJSON* cert = cJSON_GetObjectItem(connection, "cert");
    cJSON* key = cJSON_GetObjectItem(connection, "key");
    // Only an existing string is replaced. A missing "cert" or "key" gives null, which
    // cJSON_IsString rejects, so no entry is added.
    if (cJSON_IsString(cert))
        cJSON_SetValuestring(cert, certName.c_str());
    if (cJSON_IsString(key))
        cJSON_SetValuestring(key, keyName.c_str());
    if (!update.writeFile(path, printJson(document.get(), true), kConfigurationMode))
        std::fprintf(stderr, "Failed to open WebSecure.json file for writing.\n");
}

// Copies mosquitto.conf line by line, replacing each active certfile and keyfile line, and stages
// the result. Returns 1 when the file cannot be read or staged.
int rewriteMosquittoTls(DeviceUpdate& update, const std::string& certName, const std::string& keyName)
{
    const std::string path = devicePath(kMosquittoConf);
    std::string text;
    if (!readText(path, text)) {
        std::fprintf(stderr, "Failed to open mosquitto.conf\n");
        return 1;
    }
    // Active: the directive is there and no "#" comes before it.
    auto active = [](const std::string& line, const char* directive) {
        // "#certfile /a" has its hash at 0, before the directive at 1, so it is not active;
        // "certfile /a # old" is, because its hash comes later.
        const size_t at = line.find(directive);
        const size_t hash = line.find('#');
        return at != std::string::npos && (hash == std::string::npos || hash > at);
    };
    std::istringstream lines(text);
    std::string line, rewritten;
    bool replaced = false;
    while (std::getline(lines, line)) {
        // The space in "certfile " is part of the match. The whole line is replaced, so a comment
        // after the old path goes with it.
        if (active(line, "certfile ")) {
            line = "certfile /app/Certificates/MQTT/broker/certs/" + certName;
            replaced = true;
        } else if (active(line, "keyfile ")) {
            line = "keyfile /app/Certificates/MQTT/broker/private/" + keyName;
            replaced = true;
        }
        rewritten += line + "\n";
    }
    // Without an active directive the file is left as it is and the call still succeeds:
    // directives are updated, never added.
    if (!replaced)
        return 0;
    if (!update.writeFile(path, rewritten, kConfigurationMode)) {
        std::fprintf(stderr, "Failed to open mosquitto.conf for writing.\n");
        return 1;
    }
    return 0;
}

// Takes ServerName from the OPC UA configuration and puts the host name in for "[NodeName]". With
// host "plc1", "@[NodeName]-UA" becomes "@plc1-UA" and then "plc1-UA". An unreadable file gives an
// empty string.
std::string readOpcUaNodeName()
{
    pugi::xml_document document;
    try {
        platform::loadXmlFile(document, devicePath("/app/runtime/project/plugin/server/UAServerConfig.xml"));
    } catch (const platform::GException& e) {
        std::fprintf(stderr, "Failed to parse UAServerConfig.xml: %s\n", e.what());
        return {};
    }
    std::string name = withoutLineBreaks(
        platform::xmlText(document.select_node("/OpcServerConfig/UaServerConfig/ServerName").node()));
    const std::string host = readHostName();
    // An unknown host leaves the placeholder in the name instead of cutting it out.
    if (!host.empty()) {
        const std::string placeholder = "[NodeName]";
        // The search resumes behind the inserted host name, so a host that itself contained the
        // placeholder could not make the loop run forever.
        for (size_t at = name.find(placeholder); at != std::string::npos; at = name.find(placeholder, at + host.size()))
            name.replace(at, placeholder.size(), host);
    }
    // Removes one leading "@" only, after the substitution.
    if (!name.empty() && name.front() == '@')
        name.erase(0, 1);
    return name;
}

}  // namespace agent
