// The certificate status documents: which slots are in use and how many days
// their certificates have left.
#include "Certificates.h"

#include "Files.h"
#include "platform/XMLObject.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pugixml.hpp>

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

namespace agent {

namespace {

// Builds two JSON documents from the device's configuration files and certificate folders. The
// configuration checks say whether a slot is in use; they are passed as predicates to
// certificateSlotStatus, which scans a folder and takes the fewest days left among its
// certificates. Those days come from a chain that reads the expiry from the certificate, turns its
// text into a UTC std::tm and compares that with the current time. Nothing is cached: each call
// reads the files again, and a failed read ends as "not in use" or 0 days rather than as an error.
const char* const kMosquittoConf = "/app/MQTT/Broker/mosquitto.conf";
const char* const kMqttService = "/app/runtime/project/plugin/server/MQTTService.xml";
const char* const kMqttDriver = "/app/runtime/project/plugin/driver/MQTT.dri";

// The caller owns the returned array until cJSON_AddItemToObject hands it to a document, which
// then frees it.
cJSON* numbers(std::initializer_list<int> values)
{
    cJSON* array = cJSON_CreateArray();
    for (int value : values)
        cJSON_AddItemToArray(array, cJSON_CreateNumber(value));
    return array;
}

// Fixes the order of the triple: in use, days left, count. A used slot with one certificate that
// has 12 days left gives [1, 12, 1].
cJSON* slotArray(const SlotStatus& status)
{
    return numbers({status.inUse, status.daysLeft, status.count});
}

struct BrokerTls {
    bool cert = false;
    bool key = false;
    bool readable = false;
};

// Looks for the directive names anywhere in lines without a "#", so "#certfile /a" does not count.
// If the file cannot be opened, all flags stay false and TLS reads as off.
BrokerTls scanBrokerTls()
{
    BrokerTls tls;
    std::ifstream in(devicePath(kMosquittoConf));
    if (!in) {
        std::fprintf(stderr, "Failed to open mosquitto.conf\n");
        return tls;
    }
    tls.readable = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find('#') != std::string::npos)
            continue;
        tls.cert = tls.cert || line.find("certfile") != std::string::npos;
        tls.key = tls.key || line.find("keyfile") != std::string::npos;
    }
    return tls;
}

// Turns the loader's exception into false, so callers can chain the call with "&&" and treat a
// broken file as not configured.
bool loadXml(pugi::xml_document& document, const std::string& fixedPath, const char* label)
{
    try {
        platform::loadXmlFile(document, devicePath(fixedPath));
        return true;
    } catch (const platform::GException& e) {
        std::fprintf(stderr, "Failed to parse %s: %s\n", label, e.what());
        return false;
    }
}

// Both elements must exist, at any depth; whether they hold any text is not checked.
bool hasCertAndKey(const pugi::xml_document& document)
{
    return document.select_node("//CertFile") && document.select_node("//KeyFile");
}

// stat follows links, so a link to a regular file counts. Folders, including "." and "..", do not.
bool isRegularFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A certificate that cannot be read has 0 days left: its zeroed date counts as a moment before
// 1970, and daysBetween raises negative results to 0.
int daysLeftOf(const std::string& path)
{
    return daysUntil(readCertificateExpiry(path));
}

}  // namespace

bool isHttpsEnabled()
{
    std::string text;
    if (!readText(devicePath("/app/Web/public/File/WebSecure.json"), text)) {
        std::fprintf(stderr, "Failed to open WebSecure.json\n");
        return false;
    }
    JsonDocument document(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!document) {
        std::fprintf(stderr, "Failed to parse WebSecure.json\n");
        return false;
    }
    const cJSON* connection = cJSON_GetObjectItem(document.get(), "Connection");
    // Only the JSON value true enables it; 1 or "true" as a string does not. A missing item gives
    // null, which cJSON_IsTrue takes as false.
    return cJSON_IsObject(connection) && cJSON_IsTrue(cJSON_GetObjectItem(connection, "Https"));
}

// One directive is enough here, while isBrokerTlsBoth needs both. With only certfile set, entry
// 313 shows 1 in the configuration document but not in use in the expiry document.
bool isBrokerTlsAny()
{
    const BrokerTls tls = scanBrokerTls();
    return tls.cert || tls.key;
}

bool isBrokerTlsBoth()
{
    const BrokerTls tls = scanBrokerTls();
    return tls.cert && tls.key;
}

bool isMqttClientBrokerSet()
{
    pugi::xml_document document;
    if (!loadXml(document, kMqttService, "MQTTService.xml"))
        return false;
    const pugi::xml_node broker = document.child("MQTTService").child("MQTTServiceTask").child("Broker");
    if (!broker) {
        std::fprintf(stderr, "No Broker node found in MQTTService.xml\n");
        return false;
    }
    // A missing IP or Port yields an empty node and so empty text, which counts as not set.
    const pugi::xml_node ip = broker.child("IP");
    const pugi::xml_node port = broker.child("Port");
    return !platform::xmlText(ip).empty() && !platform::xmlText(port).empty();
}

// The service file and the driver file must both name a certificate and a key. The driver is not
// even loaded when the service file already fails.
bool isMqttClientTlsConfigured()
{
    pugi::xml_document service;
    if (!loadXml(service, kMqttService, "MQTTService.xml") || !hasCertAndKey(service))
        return false;
    pugi::xml_document driver;
    return loadXml(driver, kMqttDriver, "MQTT.dri") && hasCertAndKey(driver);
}

// Serves as the predicate for the OPC UA slot, which counts as in use whatever the configuration
// says.
bool alwaysConfigured() { return true; }

// Combines the predicate with a scan of the folder. The two are independent: a slot can be in use
// with no certificates (1, 0, 0), or unused with some. A folder that cannot be opened still has
// its predicate asked.
SlotStatus certificateSlotStatus(const std::string& directory, const std::function<bool()>& predicate)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        std::perror("opendir");
        return SlotStatus{predicate() ? 1 : 0, 0, 0};
    }
    int count = 0;
    bool found = false;
    // Starting at 31 also caps the result: certificates with 200 and 400 days report 31, and a
    // further one with 12 brings it down to 12.
    int fewest = 31;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = directory + "/" + name;
        if (!isRegularFile(path))
            continue;
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            continue;
        const std::string extension = name.substr(dot);
        if (extension != ".pem" && extension != ".crt" && extension != ".der")
            continue;
        ++count;
        found = true;
        fewest = std::min(fewest, daysLeftOf(path));
    }
    ::closedir(dir);
    // An empty folder reports 0 days, not the starting value of 31.
    return SlotStatus{predicate() ? 1 : 0, found ? fewest : 0, count};
}

// Reports the first file whose name carries the CA prefix that the installer writes, followed by
// ".crt". With no match the default status is returned; no predicate is asked.
SlotStatus caSlotStatus(const std::string& directory)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        std::perror("opendir");
        return {};
    }
    SlotStatus status;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = directory + "/" + entry->d_name;
        const size_t at = path.find("VELDRAUtilityCA");
        if (!isRegularFile(path) || at == std::string::npos || path.find(".crt", at) == std::string::npos)
            continue;
        const int days = daysLeftOf(path);
        // From 30 days up the value becomes 31, below that it is exact: 29 stays 29, 30 turns into
        // 31.
        status = SlotStatus{1, days < 30 ? days : 31, 1};
        break;
    }
    ::closedir(dir);
    return status;
}

// Gives each slot a pair of numbers. The keys are those of the expiry document, where 310 belongs
// to the HTTPS folder, 311 to OPC UA, 313 to the MQTT broker and 314 to the MQTT client.
std::string buildCertificateConfigStatus()
{
    JsonDocument document(cJSON_CreateObject(), cJSON_Delete);
    const int https = isHttpsEnabled() ? 1 : 0;
    const int client = isMqttClientBrokerSet() ? 1 : 0;
    cJSON_AddItemToObject(document.get(), "310", numbers({https, https}));
    cJSON_AddItemToObject(document.get(), "311", numbers({1, 1}));
    cJSON_AddItemToObject(document.get(), "313", numbers({1, isBrokerTlsAny() ? 1 : 0}));
    cJSON_AddItemToObject(document.get(), "314", numbers({client, client}));
    return printJson(document.get(), true);
}

std::string buildCertificateExpiryStatus()
{
    JsonDocument document(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddItemToObject(document.get(), "310",
        slotArray(certificateSlotStatus(devicePath("/app/Certificates/HTTPS/certs"), isHttpsEnabled)));
    cJSON_AddItemToObject(document.get(), "311",
        slotArray(certificateSlotStatus(devicePath("/app/Certificates/OPCUA/pkiserver/own/certs"), alwaysConfigured)));
    cJSON_AddItemToObject(document.get(), "313",
        slotArray(certificateSlotStatus(devicePath("/app/Certificates/MQTT/broker/certs"), isBrokerTlsBoth)));
    cJSON_AddItemToObject(document.get(), "314",
        slotArray(certificateSlotStatus(devicePath("/app/Certificates/MQTT/client/certs"), isMqttClientTlsConfigured)));
    // The CA entry appears only when the broker or the client uses TLS, so readers must expect 315
    // to be absent.
    if (isBrokerTlsBoth() || isMqttClientTlsConfigured())
        cJSON_AddItemToObject(document.get(), "315", slotArray(caSlotStatus(devicePath("/app/Certificates/MQTT/trusted"))));
    return printJson(document.get(), false);
}

// Returns the end of validity in UTC, or an all-zero tm on failure. Only the exact extension "der"
// selects DER; all other names are read as PEM.
std::tm readCertificateExpiry(const std::string& path)
{
    std::tm expiry{};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "Failed to open certificate file: %s\n", path.c_str());
        return expiry;
    }
    const size_t dot = path.rfind('.');
    const bool der = dot != std::string::npos && path.substr(dot + 1) == "der";
    X509* certificate = der ? d2i_X509_fp(file, nullptr) : PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (certificate == nullptr) {
        std::fprintf(stderr, "Failed to read certificate: %s\n", path.c_str());
        return expiry;
    }
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    // notAfter points into the certificate, so its text is copied before X509_free releases it.
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(notAfter)),
        static_cast<size_t>(ASN1_STRING_length(notAfter)));
    X509_free(certificate);
    if (!asn1TextToTm(text, expiry)) {
        std::fprintf(stderr, "Failed to convert ASN1_TIME to std::tm\n");
        // A failed conversion may have filled some fields already, so a fresh tm is returned
        // instead of `expiry`.
        return std::tm{};
    }
    return expiry;
}

// Reads the two ASN.1 time forms, told apart by length: 13 characters with a two-digit year, 15
// with four digits. "300215120000Z" gives tm_year 130, tm_mon 1, tm_mday 15 and 12:00:00.
bool asn1TextToTm(const std::string& text, std::tm& out)
{
    out = std::tm{};
    auto pair = [&text](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    size_t at = 0;
    if (text.size() == 13) {
        const int year = pair(0);
        // Two-digit years from 70 up belong to the 1900s, lower ones to the 2000s: 99 is 1999, 30
        // is 2030.
        out.tm_year = (year >= 70 ? 1900 + year : 2000 + year) - 1900;
        at = 2;
    } else if (text.size() == 15) {
        out.tm_year = pair(0) * 100 + pair(2) - 1900;
        at = 4;
    } else {
        std::fprintf(stderr, "Unsupported time format or invalid length: %zu\n", text.size());
        return false;
    }
    out.tm_mon = pair(at) - 1;
    out.tm_mday = pair(at + 2);
    out.tm_hour = pair(at + 4);
    out.tm_min = pair(at + 6);
    out.tm_sec = pair(at + 8);
    if (out.tm_sec < 0 || out.tm_sec >= 60 || out.tm_min < 0 || out.tm_min >= 60 || out.tm_hour < 0 ||
        out.tm_hour >= 24 || out.tm_mday < 1 || out.tm_mday > 31 || out.tm_mon < 0 || out.tm_mon > 11) {
        std::fprintf(stderr, "Invalid time values in tm structure\n");
        return false;
    }
    return true;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Counts whole days since 1 January 1970 and adds the time of day, without using the local time
// zone. For 1 March 2024, 19723 days of full years plus 31 and 29 make 19783 days, or 1709251200
// seconds.
long long utcToEpochSeconds(const std::tm& time)
{
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = time.tm_year + 1900;
    long long days = 0;
    for (int y = 1970; y < year; ++y)
        days += isLeapYear(y) ? 366 : 365;
    for (int m = 0; m < time.tm_mon && m < 12; ++m)
        days += kMonthDays[m] + (m == 1 && isLeapYear(year) ? 1 : 0);
    // tm_mday starts at 1, so the first of a month adds no day.
    days += time.tm_mday - 1;
    return days * 86400LL + time.tm_hour * 3600LL + time.tm_min * 60LL + time.tm_sec;
}

std::tm currentUtcTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm broken{};
    ::gmtime_r(&now, &broken);
    return broken;
}

int daysBetween(const std::tm& now, const std::tm& time)
{
    // Rounds up, so a started day counts in full: 36 hours left give 2 and one second gives 1. A
    // date that has passed gives 0.
    const double days = std::ceil(static_cast<double>(utcToEpochSeconds(time) - utcToEpochSeconds(now)) / 86400.0);
    return days < 0 ? 0 : static_cast<int>(days);
}

int daysUntil(const std::tm& time)
{
    return daysBetween(currentUtcTime(), time);
}

}  // namespace agent
