/*
 * Wraps the variable-access library: the constructor opens access, the destructor closes it, and
 * both GetRuntimeData overloads read in between through one shared helper. Each overload fixes its
 * time stamp before reading, checks the answer as a whole, and then writes a fixed group of texts
 * per name. Row consumers depend on that group size and on the order inside it.
 */
#include "legacy/RuntimeDBus.h"

#include "legacy/Common.h"

#include "ZQ_API_CPP.h"
#include "common/MainProgram.h"

#include <cstdio>

namespace legacy {

namespace {

// Reads `names`; false when the library fails or does not answer with one
// record per name.
bool read(const std::vector<std::string>& names, std::vector<ZQ_IPC_VARIABLE>& records)
{
    std::vector<uint8_t> bytes;
    // A return value of 1 counts as failure. The size check lets callers index the records by name
    // position; surplus records are ignored. The byte buffer is needed for the call but not used
    // afterwards.
    return ZQ_API_ReadArray(names, records, bytes) != 1 && records.size() >= names.size();
}

// A missing part counts as 0, so an empty time map gives "0000-00-00" and "00:00:00".
int member(const std::map<std::string, int>& timeMap, const char* name)
{
    auto it = timeMap.find(name);
    return it == timeMap.end() ? 0 : it->second;
}

}  // namespace

RuntimeDBus::RuntimeDBus()
{
    OpenDbusService();
}

RuntimeDBus::~RuntimeDBus()
{
    CloseDbusService();
}

void RuntimeDBus::OpenDbusService()
{
    ZQ_API_Init();
}

void RuntimeDBus::CloseDbusService()
{
    ZQ_API_Close();
}

void RuntimeDBus::GetRuntimeData(const std::vector<std::string>& names, std::vector<std::string>& rows)
{
    const auto now = Common::GetCurrentlyTime();
    std::vector<ZQ_IPC_VARIABLE> records;
    if (!read(names, records))
        return;
    // The block is built aside and inserted once, which keeps the names in order; inserting name
    // by name at the front would reverse them. Two names give ten texts ahead of the old rows.
    std::vector<std::string> sample;
    sample.reserve(names.size() * 5);
    for (size_t i = 0; i < names.size(); ++i) {
        sample.push_back(now.at("Date"));
        sample.push_back(now.at("Time"));
        sample.push_back(names[i]);
        sample.push_back(records[i].value);
        sample.push_back(TransformStatus(records[i].status));
    }
    rows.insert(rows.begin(), sample.begin(), sample.end());
}

void RuntimeDBus::GetRuntimeData(const std::map<std::string, int>& timeMap, const std::vector<std::string>& names,
                                 std::vector<std::string>& rows)
{
    const auto stamp = GetCurrentlyTime(timeMap);
    std::vector<ZQ_IPC_VARIABLE> records;
    if (!read(names, records))
        return;
    // Seven texts per name, so two names add fourteen. Nothing is pushed before the read has
    // succeeded, which keeps incomplete groups out of the rows.
    for (size_t i = 0; i < names.size(); ++i) {
        rows.push_back(stamp.at("Date"));
        rows.push_back(stamp.at("Time"));
        rows.push_back(names[i]);
        rows.push_back(TransformAttribute(records[i].attribute));
        rows.push_back(TransformDataType(records[i].dataType));
        rows.push_back(records[i].value);
        rows.push_back(TransformStatus(records[i].status));
    }
}

std::map<std::string, std::string> RuntimeDBus::GetCurrentlyTime(const std::map<std::string, int>& timeMap)
{
    char date[64];
    char time[64];
    // Numbers are padded but not checked: 2024, 3 and 7 give "2024-03-07". Three ints of up to 11
    // characters plus separators still fit the buffer.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", member(timeMap, "Year"), member(timeMap, "Month"),
                  member(timeMap, "Day"));
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", member(timeMap, "Hour"), member(timeMap, "Minute"),
                  member(timeMap, "Second"));
    return {{"Date", date}, {"Time", time}};
}

// Both exporters use the support library's label tables.
std::string RuntimeDBus::TransformDataType(int code)
{
    return MainProgram().TransformDataType(code);
}

std::string RuntimeDBus::TransformAttribute(int code)
{
    return MainProgram().TransformAttribute(code);
}

std::string RuntimeDBus::TransformStatus(int code)
{
    return MainProgram().TransformStatus(code);
}

}  // namespace legacy
