// Installing uploaded certificate archives into /app/Certificates and
// pointing the services that use them at the new files.
#include "Certificates.h"

#include "Archive.h"
#include "DeviceIdentity.h"
#include "Files.h"
#include "ProjectTransfer.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace agent {

namespace {

const char* const kStaging = "/dev/shm/cert_tmp";

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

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
    const size_t dot = name.rfind('.');
    return store("MQTT/trusted/VELDRAUtilityCA" + (dot == std::string::npos ? std::string() : name.substr(dot)));
}

// The common start of every installer: find the archive, unpack it and list
// the unpacked entries in directory order. Returns 0 or the installer's
// failure code.
int unpackUpload(std::string& extracted, std::vector<std::string>& names)
{
    const std::string staging = devicePath(kStaging);
    DIR* dir = ::opendir(staging.c_str());
    if (dir == nullptr) {
        std::perror("opendir");
        return 1;
    }
    std::string archive;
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
    extracted = staging + "/extracted";
    ::mkdir(extracted.c_str(), 0755);
    if (extractTar(archive, extracted) != 0)
        return 2;
    dir = ::opendir(extracted.c_str());
    if (dir == nullptr) {
        std::perror("opendir");
        return 1;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return 0;
}

// Empties the target folder where asked, then copies; false on a failed copy.
bool place(const std::string& source, const std::string& folder, const std::string& name, bool clearFirst)
{
    if (clearFirst)
        clearCertificateDirectory(folder);
    return copyCertificateFile(source, folder + "/" + name) == 0;
}

void restart(const std::vector<std::string>& units)
{
    for (const std::string& unit : units)
        systemctl("stop", unit);
    for (const std::string& unit : units)
        systemctl("start", unit);
}

void clearRecursive(const std::string& directory, bool removeSelf)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = directory + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            clearRecursive(path, true);
        else
            ::unlink(path.c_str());
    }
    ::closedir(dir);
    if (removeSelf)
        ::rmdir(directory.c_str());
}

}  // namespace

std::string toLowerCopy(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void clearCertificateDirectory(const std::string& directory)
{
    clearRecursive(directory, false);
}

int copyCertificateFile(const std::string& source, const std::string& destination)
{
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return 1;
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out)
        return 1;
    out << in.rdbuf();  // an empty source sets failbit: counted as a failed copy
    if (!out)
        return 1;
    out.flush();
    out.close();
    if (!out)
        return 1;
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced ? 0 : 1;
}

int installHttpsCertificate()
{
    std::string extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    std::string key;
    std::vector<std::string> certificates;
    for (const std::string& name : names) {
        const std::string source = extracted + "/" + name;
        if (contains(name, ".key")) {
            if (!place(source, store("HTTPS/key"), name, true))
                return 1;
            key = name;
        } else if (isCertificateName(name)) {
            if (!place(source, store("HTTPS/certs"), name, true))
                return 1;
            certificates.push_back(name);
        }
    }
    if (key.empty() || certificates.empty()) {
        std::fprintf(stderr, "Missing key or cert files after extraction\n");
        return 1;
    }
    updateWebSecureCertificate(certificates.front(), key);
    restart({"zq-web.service"});
    return 0;
}

int installOpcUaCertificate()
{
    std::string extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    bool key = false, certificate = false;
    for (const std::string& name : names) {
        const std::string source = extracted + "/" + name;
        if (contains(name, ".pem")) {
            if (!place(source, store("OPCUA/pkiserver/own/private"), name, true))
                return 1;
            key = true;
        } else if (contains(name, ".der")) {
            if (!place(source, store("OPCUA/pkiserver/own/certs"), name, true))
                return 1;
            certificate = true;
        }
    }
    if (!key || !certificate) {
        std::fprintf(stderr, "Missing pem or der files after extraction\n");
        return 1;
    }
    restart({"zq-runtime.service", "zq-lumoraService.service"});
    return 0;
}

int installMqttBrokerCertificate()
{
    std::string extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    std::string key;
    std::vector<std::string> certificates;
    for (const std::string& name : names) {
        const std::string source = extracted + "/" + name;
        if (contains(name, ".key")) {
            if (!place(source, store("MQTT/broker/private"), name, true))
                return 1;
            key = name;
        } else if (isCertificateName(name) && !contains(toLowerCopy(name), "ca")) {
            if (!place(source, store("MQTT/broker/certs"), name, true))
                return 1;
            certificates.push_back(name);
        } else if (isCertificateName(name)) {
            const std::string target = caTarget(name);
            if (copyCertificateFile(source, target) != 0) {
                std::fprintf(stderr, "Failed to copy CA certificate: %s\n", name.c_str());
                ::unlink(target.c_str());
            }
        }
    }
    if (key.empty() || certificates.empty()) {
        std::fprintf(stderr, "Missing key or cert files after extraction\n");
        return 2;
    }
    if (rewriteMosquittoTls(certificates.front(), key) != 0)
        return 1;
    restart({"zq-broker.service"});
    return 0;
}

int installMqttClientCertificate()
{
    std::string extracted;
    std::vector<std::string> names;
    if (const int failed = unpackUpload(extracted, names))
        return failed;
    bool key = false, certificate = false, ca = false;
    for (const std::string& name : names) {
        const std::string source = extracted + "/" + name;
        std::string target;
        const char* failure = nullptr;
        bool* copied = nullptr;
        if (contains(name, ".key")) {
            target = store("MQTT/client/private/" + name);
            failure = "Failed to copy key file: ";
            copied = &key;
        } else if (isCertificateName(name) && !contains(toLowerCopy(name), "ca")) {
            target = store("MQTT/client/certs/" + name);
            failure = "Failed to copy certificate: ";
            copied = &certificate;
        } else if (isCertificateName(name)) {
            target = caTarget(name);
            failure = "Failed to copy CA certificate: ";
            copied = &ca;
        } else {
            continue;
        }
        if (copyCertificateFile(source, target) != 0) {
            std::fprintf(stderr, "%s%s\n", failure, name.c_str());
            ::unlink(target.c_str());
            return 1;
        }
        *copied = true;
    }
    if (!key || !certificate || !ca) {
        std::fprintf(stderr, "Missing key, cert or CA cert files after extraction\n");
        return 2;
    }
    restart({"zq-runtime.service", "zq-lumoraService.service"});
    return 0;
}

void updateWebSecureCertificate(const std::string& certName, const std::string& keyName)
{
    const std::string path = devicePath("/app/Web/public/File/WebSecure.json");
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
    if (cJSON_IsString(cert))
        cJSON_SetValuestring(cert, certName.c_str());
    if (cJSON_IsString(key))
        cJSON_SetValuestring(key, keyName.c_str());
    if (!writeText(path, printJson(document.get(), true)))
        std::fprintf(stderr, "Failed to open WebSecure.json file for writing.\n");
}

int rewriteMosquittoTls(const std::string& certName, const std::string& keyName)
{
    const std::string path = devicePath("/app/MQTT/Broker/mosquitto.conf");
    std::string text;
    if (!readText(path, text)) {
        std::fprintf(stderr, "Failed to open mosquitto.conf\n");
        return 1;
    }
    // Active: the directive is there and no "#" comes before it.
    auto active = [](const std::string& line, const char* directive) {
        const size_t at = line.find(directive);
        const size_t hash = line.find('#');
        return at != std::string::npos && (hash == std::string::npos || hash > at);
    };
    std::istringstream lines(text);
    std::string line, rewritten;
    bool replaced = false;
    while (std::getline(lines, line)) {
        if (active(line, "certfile ")) {
            line = "certfile /app/Certificates/MQTT/broker/certs/" + certName;
            replaced = true;
        } else if (active(line, "keyfile ")) {
            line = "keyfile /app/Certificates/MQTT/broker/private/" + keyName;
            replaced = true;
        }
        rewritten += line + "\n";
    }
    if (!replaced)
        return 0;
    if (!writeText(path, rewritten)) {
        std::fprintf(stderr, "Failed to open mosquitto.conf for writing.\n");
        return 1;
    }
    return 0;
}

std::string readOpcUaNodeName()
{
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_file(devicePath("/app/runtime/project/plugin/server/UAServerConfig.xml").c_str());
    if (!parsed) {
        std::fprintf(stderr, "Failed to parse UAServerConfig.xml: %s\n", parsed.description());
        return {};
    }
    std::string name = withoutLineBreaks(
        document.select_node("/OpcServerConfig/UaServerConfig/ServerName").node().child_value());
    const std::string host = readHostName();
    if (!host.empty()) {
        const std::string placeholder = "[NodeName]";
        for (size_t at = name.find(placeholder); at != std::string::npos; at = name.find(placeholder, at + host.size()))
            name.replace(at, placeholder.size(), host);
    }
    if (!name.empty() && name.front() == '@')
        name.erase(0, 1);
    return name;
}

}  // namespace agent
