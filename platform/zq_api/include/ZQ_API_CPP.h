// The outside variable-access library: reads and writes the runtime's
// variables by name from another process. It is a client of the runtime's
// D-Bus variable service ("ZQ_runtime.RW.Variable" on the session bus).
//
// Every function returns 1 on failure and 0 on success. All of them may be
// called from several threads at once; the list, read and write calls also
// work without a preceding ZQ_API_Init.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define ZQ_API_EXPORT __attribute__((visibility("default")))

// One variable as read.
struct ZQ_IPC_VARIABLE {
    std::string value;       // the value as text
    int32_t attribute = 0;   // access: 0 read only, 1 write, 2 read and write
    int32_t dataType = 0;    // data type code 1..12 (0: unknown variable)
    int32_t status = 0;      // quality: 0 uncertain, 1 good, 2 bad
};

extern "C" {

// Opens access: connects to the session bus. Calls may repeat and overlap;
// each ZQ_API_Init is matched by one ZQ_API_Close.
ZQ_API_EXPORT int32_t ZQ_API_Init();
// Closes one ZQ_API_Init; the bus connection is dropped with the last one.
ZQ_API_EXPORT int32_t ZQ_API_Close();

// Appends the names of all variables to `names`.
ZQ_API_EXPORT int32_t ZQ_API_Get_Names(std::vector<std::string>& names);

// Appends one record per name, in the order of `names`, to `records`, and
// one byte per name to `bytes`: 1 when the variable was read, 0 when the
// runtime does not know the name or could not render its value (the record
// then holds value "0" and, for an unknown name, codes 0). Fails only when
// the runtime cannot be reached.
ZQ_API_EXPORT int32_t ZQ_API_ReadArray(std::vector<std::string> names, std::vector<ZQ_IPC_VARIABLE>& records,
                                       std::vector<uint8_t>& bytes);

// Hands values[i] to the variable names[i] and appends one byte per name to
// `bytes`: 1 when the runtime accepted the value. Fails when the runtime
// cannot be reached, when the lists differ in length (nothing is written),
// or when any value was refused (unknown or read-only variable, text that
// does not convert, the device refused the write); the accepted values stay
// written.
ZQ_API_EXPORT int32_t ZQ_API_WriteArray(std::vector<std::string> names, std::vector<std::string> values,
                                        std::vector<uint8_t>& bytes);
}
