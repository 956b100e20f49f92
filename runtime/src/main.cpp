// The runtime process: runs the MainApplication and always exits with 0.
#include "MainApplication.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    MainApplication::blockTerminationSignals();
    try {
        MainApplication application;
        application.run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    return 0;
}
