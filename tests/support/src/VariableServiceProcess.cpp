// The runtime's D-Bus variable service in a process of its own, so that a
// test can freeze it (SIGSTOP) like a runtime that stopped answering. Each
// argument "name:type:access:text" registers one memory variable (tag-store
// type and access codes, initial value as text). Runs until killed.
#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string spec = argv[i];
        const size_t first = spec.find(':');
        const size_t second = first == std::string::npos ? first : spec.find(':', first + 1);
        const size_t third = second == std::string::npos ? second : spec.find(':', second + 1);
        if (third == std::string::npos) {
            std::fprintf(stderr, "not name:type:access:text: %s\n", argv[i]);
            return 2;
        }
        const auto type = static_cast<unsigned short>(std::atoi(spec.substr(first + 1, second - first - 1).c_str()));
        const auto access = static_cast<unsigned short>(std::atoi(spec.substr(second + 1, third - second - 1).c_str()));
        addVariable(CreateVariable(1, type, access, spec.substr(third + 1).c_str()), spec.substr(0, first).c_str());
    }
    runVariableService();
    return 0;
}
