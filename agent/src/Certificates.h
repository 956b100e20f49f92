// The certificate store under /app/Certificates: the status documents the PC
// utility asks for, and the installers of uploaded certificate archives.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>

namespace agent {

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
int installHttpsCertificate();
int installOpcUaCertificate();
int installMqttBrokerCertificate();
int installMqttClientCertificate();

// Copies a non-empty file, written beside the destination and renamed in,
// with exactly `mode`; 0 or 1 (failure).
int copyCertificateFile(const std::string& source, const std::string& destination, mode_t mode);
// A member name that holds no control character (it may then stand in a
// line of a configuration file).
bool isPlainFileName(const std::string& name);
void clearCertificateDirectory(const std::string& directory);
void updateWebSecureCertificate(const std::string& certName, const std::string& keyName);
int rewriteMosquittoTls(const std::string& certName, const std::string& keyName);
std::string readOpcUaNodeName();
std::string toLowerCopy(std::string text);

}  // namespace agent
