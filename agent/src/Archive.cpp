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

// Long listings (tar -tv, unzip -Z without header and totals) hold member
// lines only, each beginning with its type letter; only plain files ('-')
// and folders ('d') are accepted. A zip member whose attributes are listed
// in another system's form (unzip still makes links of some of them) is
// refused with the rest.
bool noLinkMembers(const std::string& longListing)
{
    std::istringstream lines(longListing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line[0] != '-' && line[0] != 'd')
            return false;
    }
    return true;
}

bool listingIsSafe(const std::vector<std::string>& shortList, const std::vector<std::string>& longList)
{
    std::string names, details;
    RunOptions shortOptions;
    shortOptions.capturedOutput = &names;
    RunOptions longOptions;
    longOptions.capturedOutput = &details;
    return runProgram(shortList, shortOptions) == 0 && runProgram(longList, longOptions) == 0 &&
        allNamesConfined(names) && noLinkMembers(details);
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
    if (!listingIsSafe({"tar", "-t", "-f", archive}, {"tar", "-tv", "-f", archive}))
        return kRefused;
    return runProgram({"tar", "-x", "--no-same-owner", "-f", archive, "-C", dir});
}

int extractZip(const std::string& archive, const std::string& dir)
{
    if (!listingIsSafe({"unzip", "-Z1", archive}, {"unzip", "-Z", "-s", "--h", "--t", archive}))
        return kRefused;
    return runProgram({"unzip", "-o", "-qq", archive, "-d", dir}, RunOptions{{}, true, nullptr});
}

}  // namespace agent
