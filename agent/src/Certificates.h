// The certificate store under /app/Certificates: the status documents the PC
// utility asks for, and the installers of uploaded certificate archives.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>

namespace agent {

class DeviceUpdate;

// ---- status ----
std::string buildCertificateConfigStatus();
std::string buildCertificateExpiryStatus();

struct SlotStatus {
    int inUse = 0;
    int daysLeft = 0;
    int count = 0;
};
SlotStatus certificateSlotStatus(const std::string& directory, const std::function<bool()>& predicate);
SlotStatus caSlotStatus(const std::string& directory);

// notAfter of the certificate as UTC; all zero on any failure.
std::tm readCertificateExpiry(const std::string& path);
// UTCTime (13 characters) or GeneralizedTime (15) text to broken-down UTC.
bool asn1TextToTm(const std::string& text, std::tm& out);
long long utcToEpochSeconds(const std::tm& time);
bool isLeapYear(int year);
std::tm currentUtcTime();
// Whole days from `now` until `time`, rounded up, never below 0.
int daysBetween(const std::tm& now, const std::tm& time);
int daysUntil(const std::tm& time);

bool isHttpsEnabled();
bool isBrokerTlsAny();
bool isBrokerTlsBoth();
bool isMqttClientBrokerSet();
bool isMqttClientTlsConfigured();
bool alwaysConfigured();

// ---- installation: 0 installed, 1 or 2 failures ----
// Every file of an installation and the configuration it rewrites land
// together, renamed in at the end, or none does: a failure leaves the
// certificate store and the configuration as they were.
int installHttpsCertificate();
int installOpcUaCertificate();
int installMqttBrokerCertificate();
int installMqttClientCertificate();

// Stages the non-empty file `name` of the folder `folder` (read without
// following a link) as `destination` with exactly `mode`; 0 or 1 (failure).
int copyCertificateFile(DeviceUpdate& update, int folder, const std::string& name, const std::string& destination,
                        mode_t mode);
// A member name that holds no control character (it may then stand in a
// line of a configuration file).
bool isPlainFileName(const std::string& name);
// The rewrites of the services' configuration, staged in `update`.
void updateWebSecureCertificate(DeviceUpdate& update, const std::string& certName, const std::string& keyName);
int rewriteMosquittoTls(DeviceUpdate& update, const std::string& certName, const std::string& keyName);
std::string readOpcUaNodeName();
std::string toLowerCopy(std::string text);

}  // namespace agent
