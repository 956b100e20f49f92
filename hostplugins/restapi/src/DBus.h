// Thin, stateless wrapper over the outside variable-access library. Every
// call passes the library's result on unchanged: 1 means failure, any other
// value success. The byte lists are the library's and never read here.
#pragma once

#include "ZQ_API_CPP.h"

#include <string>
#include <vector>

class DBus {
public:
    int OpenDbusService();
    int CloseDbusService();
    int CXX_Get_Names(std::vector<std::string>& names);
    int CXX_ZQ_API_ReadArray(std::vector<std::string>& names, std::vector<ZQ_IPC_VARIABLE>& records,
                             std::vector<unsigned char>& bytes);
    int CXX_ZQ_API_WriteArray(std::vector<std::string>& names, std::vector<std::string>& values,
                              std::vector<unsigned char>& bytes);
};
