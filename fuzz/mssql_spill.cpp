// The MS SQL exporter's spill files: the input as one spill file read back
// into row groups, each group written as a line again, which must read back
// as the same group; and the input cut at NUL bytes into the seven fields
// of one variable's row, written and read back alike.
#include "FuzzSupport.h"

#include "mssql/ContinueTransmission.h"
#include "mssql/SpillReadBack.h"

#include <cstdlib>
#include <mutex>

static fuzz::Workspace workspace("mssql");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using mssql::ContinueTransmission;
    const mssql::RowList row = fuzz::splitParts(data, size, 7);
    if (ContinueTransmission::DecodeLine(ContinueTransmission::EncodeLine(row)) != row)
        std::abort();
    workspace.write("key.1", std::string(reinterpret_cast<const char*>(data), size));
    mssql::SpillReadBack readBack(workspace.path(), "key");
    mssql::RowGroupQueue groups;
    std::mutex mutex;
    readBack.readInto(groups, mutex);
    for (const mssql::RowList& group : groups) {
        if (ContinueTransmission::DecodeLine(ContinueTransmission::EncodeLine(group)) != group)
            std::abort();
    }
    return 0;
}
