#include "Archive.h"

#include "Programs.h"

#include <sstream>

namespace agent {

namespace {

constexpr int kRefused = 2;

bool allNamesConfined(const std::string& listing)
{
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (!isConfinedMemberName(line))
            return false;
    }
    return true;
}

// Long listings (tar -tv, unzip -Z) begin every member line with its type
// letter; only plain files ('-') and folders ('d') are accepted.
bool noLinkMembers(const std::string& longListing, bool zipListing)
{
    std::istringstream lines(longListing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        const bool looksLikeMode = line.size() > 10 && (line[1] == 'r' || line[1] == '-') &&
            (line[2] == 'w' || line[2] == '-');
        if (zipListing && !looksLikeMode)
            continue;  // header and summary lines of unzip -Z
        if (line[0] != '-' && line[0] != 'd')
            return false;
    }
    return true;
}

bool listingIsSafe(const std::vector<std::string>& shortList, const std::vector<std::string>& longList, bool zip)
{
    std::string names, details;
    RunOptions shortOptions;
    shortOptions.capturedOutput = &names;
    RunOptions longOptions;
    longOptions.capturedOutput = &details;
    return runProgram(shortList, shortOptions) == 0 && runProgram(longList, longOptions) == 0 &&
        allNamesConfined(names) && noLinkMembers(details, zip);
}

}  // namespace

bool isConfinedMemberName(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..")
            return false;
    }
    return true;
}

int extractTar(const std::string& archive, const std::string& dir)
{
    if (!listingIsSafe({"tar", "-t", "-f", archive}, {"tar", "-tv", "-f", archive}, false))
        return kRefused;
    return runProgram({"tar", "-x", "--no-same-owner", "-f", archive, "-C", dir});
}

int extractZip(const std::string& archive, const std::string& dir)
{
    if (!listingIsSafe({"unzip", "-Z1", archive}, {"unzip", "-Z", archive}, true))
        return kRefused;
    return runProgram({"unzip", "-o", "-qq", archive, "-d", dir}, RunOptions{{}, true, nullptr});
}

}  // namespace agent
