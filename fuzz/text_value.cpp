// Text to typed value: the input is the text a D-Bus write, an MQTT payload
// or a REST write carries. It is written through the variable service's
// write path into every variable kind and data type (memory, driver-fed,
// scaled and bit variables), each read back as text, and converted by the
// MQTT driver's plain and JSON payload rules. A text a memory variable
// takes must read back, and what it reads back as must be taken again and
// read back unchanged (a string variable reads back the very text).
#include "FuzzSupport.h"

#include "ZQ_IPC_Service.h"
#include "mqttdriver/PayloadText.h"
#include "tagstore/TextValue.h"

#include <cstdlib>

namespace {

void expectRoundTrip(unsigned short type, const std::string& text)
{
    const std::string name = "v" + std::to_string(type);
    if (writeVariableText(name, text) != 1)
        return;
    const VariableText first = readVariableText(name);
    if (first.result != 1 || (type == fuzz::kStringType && first.value != text))
        std::abort();
    if (writeVariableText(name, first.value) != 1)
        std::abort();
    const VariableText second = readVariableText(name);
    if (second.result != 1 || second.value != first.value)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::registerTypedVariables();
    for (unsigned short type = fuzz::kFirstType; type <= fuzz::kLastType; ++type)
        expectRoundTrip(type, text);
    for (const std::string& name : getVariableNames()) {
        writeVariableText(name, text);
        readVariableText(name);
    }
    for (unsigned short type = 0; type <= fuzz::kLastType + 1; ++type) {
        Poco::Dynamic::Var value;
        textToValue(type, text, value);
        mqttdriver::plainPayloadToValue(type, text, value);
        mqttdriver::jsonValueToValue(type, text, value);
        short signedType = static_cast<short>(type);
        setdefault(signedType, text);
    }
    return 0;
}
