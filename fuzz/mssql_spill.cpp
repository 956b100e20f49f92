// The MS SQL exporter's spill files: the input as one spill file read back
// into row groups, each group written as a line again.
#include "FuzzSupport.h"

#include "mssql/ContinueTransmission.h"

static fuzz::Workspace workspace("mssql");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    workspace.write("key.1", std::string(reinterpret_cast<const char*>(data), size));
    const mssql::RowGroupQueue groups = mssql::ContinueTransmission::ReadFileToDeque(workspace.path() + "/key.1");
    for (const mssql::RowList& group : groups)
        mssql::ContinueTransmission::DecodeLine(mssql::ContinueTransmission::EncodeLine(group));
    return 0;
}
