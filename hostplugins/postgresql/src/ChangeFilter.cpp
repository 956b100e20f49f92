/*
 * Picks the variables of a sample that are worth writing by comparing each with the value last
 * chosen for it. select walks the sample and asks changed, which compares as numbers where both
 * texts are numeric and as plain text otherwise. The object keeps state between calls, so one
 * instance must serve one series of samples.
 */
#include "postgresql/ChangeFilter.h"

#include "exporter_frame/ExporterHelpers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace gandry {

namespace {

// The whole text as a double; false when it is not one.
bool toDouble(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    // strtod sets errno on overflow but does not clear it, so an older error would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size();
}

}  // namespace

std::vector<size_t> ChangeFilter::select(const std::vector<ZQ_IPC_VARIABLE>& values, size_t nameCount)
{
    std::vector<size_t> chosen;
    // Also true for the first non-empty sample. Past this point the sizes are equal, which keeps
    // previous_[i] in range below.
    if (previous_.size() != values.size()) {
        previous_ = values;
        for (size_t i = 0; i < values.size() && i < nameCount; ++i)
            chosen.push_back(i);
        return chosen;
    }
    for (size_t i = 0; i < values.size() && i < nameCount; ++i) {
        if (changed(previous_[i], values[i])) {
            chosen.push_back(i);
            // Only chosen entries are updated: after 10 is written and 10.4 skipped, 10.8 is still
            // compared with 10, so a slow drift adds up.
            previous_[i] = values[i];
        }
    }
    return chosen;
}

bool ChangeFilter::changed(const ZQ_IPC_VARIABLE& previous, const ZQ_IPC_VARIABLE& current) const
{
    if (previous.status != current.status)
        return true;
    if (current.dataType == 1 || current.dataType == 12)
        return previous.value != current.value;
    double before = 0;
    double now = 0;
    if (toDouble(previous.value, before) && toDouble(current.value, now))
        return exporter_frame::MovedBeyondDeadband(before, now, deadband_);
    return previous.value != current.value;
}

}  // namespace gandry
