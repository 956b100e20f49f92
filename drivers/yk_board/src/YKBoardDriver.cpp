// yk-board-driver: the YK I/O expansion board plug-in (Modbus RTU). Builds
// one board task per YKBoardTask element of TALVIK_YK.dri; the entry points
// are the shared driver frame's, with each task's board set-up (init) sent
// right before it starts polling.
#include "ykboard/YKBoardBuilder.h"

const driverframe::DriverDefinition& driverDefinition()
{
    static const driverframe::DriverDefinition definition{"YKBoard", "0.0.1", "TALVIK_YK.dri", true};
    return definition;
}

void buildDriverTasks(const std::string& path)
{
    YKBoardDriverImpl config;
    config.FromXMLFile(path);
    for (const auto& taskConfig : config.Tasks)
        driverframe::enterTask(buildBoardTask(*taskConfig).release());
}
