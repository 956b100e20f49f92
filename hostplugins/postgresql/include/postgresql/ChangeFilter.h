// The "DataChange" choice of the vertical producer: which variables of a
// sample changed since the last one written.
#pragma once

#include <string>
#include <vector>

#include "ZQ_API_CPP.h"

namespace gandry {

class ChangeFilter {
public:
    explicit ChangeFilter(double deadband) : deadband_(deadband) {}

    // Indices (ascending, below the number of values and of names) of the
    // variables to write for this sample; remembers what was written. When
    // the count of values differs from the last sample every variable is
    // written.
    std::vector<size_t> select(const std::vector<ZQ_IPC_VARIABLE>& values, size_t nameCount);

private:
    bool changed(const ZQ_IPC_VARIABLE& previous, const ZQ_IPC_VARIABLE& current) const;

    double deadband_;
    std::vector<ZQ_IPC_VARIABLE> previous_;
};

}  // namespace gandry
