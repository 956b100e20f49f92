// The variable-access library as the REST routes of a fuzz target see it:
// the calls go straight to the variable service's own read, write and list
// conversions over this process's variables, without the session bus in
// between. Defined in the target, these take the place of the library's.
#include "ZQ_API_CPP.h"
#include "ZQ_IPC_Service.h"

namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = 1;

}  // namespace

extern "C" {

int32_t ZQ_API_Init()
{
    return kSuccess;
}

int32_t ZQ_API_Close()
{
    return kSuccess;
}

int32_t ZQ_API_Get_Names(std::vector<std::string>& names)
{
    for (const std::string& name : getVariableNames())
        names.push_back(name);
    return kSuccess;
}

int32_t ZQ_API_ReadArray(std::vector<std::string> names, std::vector<ZQ_IPC_VARIABLE>& records,
                         std::vector<uint8_t>& bytes)
{
    for (const std::string& name : names) {
        const VariableText read = readVariableText(name);
        ZQ_IPC_VARIABLE record;
        record.value = read.value;
        record.attribute = static_cast<int32_t>(read.access);
        record.dataType = static_cast<int32_t>(read.type);
        record.status = static_cast<int32_t>(read.quality);
        records.push_back(record);
        bytes.push_back(read.result);
    }
    return kSuccess;
}

int32_t ZQ_API_WriteArray(std::vector<std::string> names, std::vector<std::string> values,
                          std::vector<uint8_t>& bytes)
{
    if (names.size() != values.size())
        return kFailure;
    bool all = true;
    for (size_t i = 0; i < names.size(); ++i) {
        bytes.push_back(writeVariableText(names[i], values[i]));
        all = all && bytes.back() == 1;
    }
    return all ? kSuccess : kFailure;
}
}
