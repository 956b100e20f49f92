/*
 * Decides whether a database error is due to the records themselves, and moves a batch given up on
 * out of the way into a file beside the store. The folder has a byte limit; a batch that cannot be
 * written is dropped, and either outcome is logged.
 */
#include "exporter_frame/RefusedBatch.h"

#include "platform/ReplaceFile.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace exporter_frame {

// The first two characters are the class: "23505" is a refusal of the content, "08006" is not.
bool IsContentRefusal(const std::string& sqlstate)
{
    if (sqlstate.size() != 5)
        return false;
    const std::string cls = sqlstate.substr(0, 2);
    return cls == "21" || cls == "22" || cls == "23" || cls == "42";
}

namespace {

// A folder that does not exist yet yields no entries and so 0 bytes; an entry whose size cannot be
// read counts as 0.
std::uintmax_t bytesIn(const std::string& folder)
{
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto size = entry.file_size(error);
        bytes += error ? 0 : size;
    }
    return bytes;
}

}  // namespace

std::string RefusedFolder(const std::string& storeFolder)
{
    return storeFolder.empty() ? std::string() : storeFolder + ".refused";
}

// Returns the path of the file written, or an empty string when the batch was dropped.
std::string RefusedBatch::setAside(const std::string& folder, const std::vector<std::string>& records,
                                   const std::string& reason)
{
    reset();
    // Line breaks are replaced so that the reason fills exactly one "#" line in the file and one
    // line in the log.
    std::string oneLine = reason;
    for (char& c : oneLine)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string content = "# " + oneLine + "\n";
    // The length in front lets a record contain line breaks: "ab\nc" is stored as "4", then its
    // four bytes, then a newline.
    for (const std::string& record : records)
        content += std::to_string(record.size()) + "\n" + record + "\n";

    std::string path;
    const char* dropped = nullptr;
    if (folder.empty()) {
        dropped = "no SD card";
    } else if (bytesIn(folder) + content.size() > folderBytes_) {
        dropped = "the set-aside folder is full";
    } else {
        path = newFilePath(folder);
        if (!platform::replaceFile(path, content)) {
            path.clear();
            dropped = "the file could not be written";
        }
    }
    const std::string refused = std::to_string(records.size()) + " records refused " + std::to_string(tries_) +
                                (tries_ == 1 ? " time" : " times");
    if (dropped)
        std::fprintf(stderr, "%s %s and dropped (%s): %s\n", logPrefix_, refused.c_str(), dropped, oneLine.c_str());
    else
        std::fprintf(stderr, "%s %s, set aside in %s: %s\n", logPrefix_, refused.c_str(), path.c_str(),
                     oneLine.c_str());
    return path;
}

// "<UTC time>-<n>.rows" in `folder` (created when missing), a name not
// taken yet by this run or an earlier one.
std::string RefusedBatch::newFilePath(const std::string& folder)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::string path;
    // `files_` grows on each try, so a taken name such as "20260304T050607Z-1.rows" is followed by
    // "-2".
    do {
        char name[64];
        std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02dZ-%u.rows", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ++files_);
        path = folder + "/" + name;
    } while (std::filesystem::exists(path, error));
    return path;
}

}  // namespace exporter_frame
