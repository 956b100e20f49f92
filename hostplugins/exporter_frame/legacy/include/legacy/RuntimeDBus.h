// The legacy exporters' value reader: reads runtime variables by name
// through the variable-access library and turns the answer into a flat row
// list of texts, a fixed number per variable, stamped with the sample's
// date and time. Constructing it opens access through the library,
// destroying it closes that access again.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace legacy {

class RuntimeDBus {
public:
    RuntimeDBus();
    ~RuntimeDBus();
    RuntimeDBus(const RuntimeDBus&) = delete;
    RuntimeDBus& operator=(const RuntimeDBus&) = delete;

    void OpenDbusService();
    void CloseDbusService();

    // MySQL exporter: inserts Date, Time, Name, Value and the status label
    // per name at the front of `rows`; leaves `rows` unchanged when the read
    // fails.
    void GetRuntimeData(const std::vector<std::string>& names, std::vector<std::string>& rows);
    // MS SQL exporter: appends Date, Time (from the members "Year", "Month",
    // "Day", "Hour", "Minute", "Second" of `timeMap`), Name, access label,
    // data type label, Value and status label per name to `rows`; leaves
    // `rows` unchanged when the read fails.
    void GetRuntimeData(const std::map<std::string, int>& timeMap, const std::vector<std::string>& names,
                        std::vector<std::string>& rows);
    // "Date" ("%04d-%02d-%02d") and "Time" ("%02d:%02d:%02d") of `timeMap`.
    static std::map<std::string, std::string> GetCurrentlyTime(const std::map<std::string, int>& timeMap);

    // Labels of the codes; the empty text for an unknown code.
    static std::string TransformDataType(int code);
    static std::string TransformAttribute(int code);
    static std::string TransformStatus(int code);
};

}  // namespace legacy
