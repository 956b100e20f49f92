/*
 * Forwards each call to one function of the variable-access library. The order of calls is the
 * caller's concern: Configuration::Open opens the library before it starts the server and closes
 * it when the start fails.
 */
#include "DBus.h"

int DBus::OpenDbusService()
{
    return ZQ_API_Init();
}

int DBus::CloseDbusService()
{
    return ZQ_API_Close();
}

int DBus::CXX_Get_Names(std::vector<std::string>& names)
{
    return ZQ_API_Get_Names(names);
}

int DBus::CXX_ZQ_API_ReadArray(std::vector<std::string>& names, std::vector<ZQ_IPC_VARIABLE>& records,
                               std::vector<unsigned char>& bytes)
{
    return ZQ_API_ReadArray(names, records, bytes);
}

int DBus::CXX_ZQ_API_WriteArray(std::vector<std::string>& names, std::vector<std::string>& values,
                                std::vector<unsigned char>& bytes)
{
    return ZQ_API_WriteArray(names, values, bytes);
}
