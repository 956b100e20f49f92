#include "exporter_frame/RefusedBatch.h"

#include "platform/ReplaceFile.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace exporter_frame {

bool IsContentRefusal(const std::string& sqlstate)
{
    if (sqlstate.size() != 5)
        return false;
    const std::string cls = sqlstate.substr(0, 2);
    return cls == "22" || cls == "23" || cls == "42";
}

std::string RefusedFolder(const std::string& storeFolder)
{
    return storeFolder.empty() ? std::string() : storeFolder + ".refused";
}

std::string RefusedBatch::setAside(const std::string& folder, const std::vector<std::string>& records,
                                   const std::string& reason)
{
    reset();
    std::string oneLine = reason;
    for (char& c : oneLine)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string path;
    if (!folder.empty()) {
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        // A file name not taken yet (by this run or an earlier one).
        do {
            char name[64];
            std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02dZ-%u.rows", utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ++files_);
            path = folder + "/" + name;
        } while (std::filesystem::exists(path, error));
        std::string content = "# " + oneLine + "\n";
        for (const std::string& record : records)
            content += std::to_string(record.size()) + "\n" + record + "\n";
        if (!platform::replaceFile(path, content))
            path.clear();
    }
    const std::string refused = std::to_string(records.size()) + " records refused " + std::to_string(tries_) +
                                (tries_ == 1 ? " time" : " times");
    if (path.empty())
        std::fprintf(stderr, "%s %s and dropped: %s\n", logPrefix_, refused.c_str(), oneLine.c_str());
    else
        std::fprintf(stderr, "%s %s, set aside in %s: %s\n", logPrefix_, refused.c_str(), path.c_str(),
                     oneLine.c_str());
    return path;
}

}  // namespace exporter_frame
