// Uploaded certificate files: the input as a PEM file (first byte even) or
// a DER file, its expiry read as the certificate status does.
#include "FuzzSupport.h"

#include "Certificates.h"

static fuzz::Workspace workspace("certificate");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string name = (data[0] & 1) == 0 ? "server.pem" : "server.der";
    workspace.write(name, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    agent::daysUntil(agent::readCertificateExpiry(workspace.path() + "/" + name));
    return 0;
}
