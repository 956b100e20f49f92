/*
 * Runs the variable service on its own thread over a small fixed table. The bus exists and the
 * table is filled before that thread starts, and the constructor returns only once a names query
 * gets through. On the way down the thread is joined before the table is emptied, and the bus,
 * being a member, goes last.
 */
#include "BackEnd.h"

#include "ZQ_API_CPP.h"
#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace resttest {

namespace {

void add(const char* name, unsigned short kind, unsigned short type, unsigned short access, const char* text)
{
    if (!addVariable(CreateVariable(kind, type, access, text), name))
        throw std::logic_error(std::string("duplicate test variable ") + name);
}

// Memory variables are always good; "Pump.State" is fed by a driver whose
// last reading failed, so it keeps its value with quality bad.
void registerTestVariables()
{
    // The table belongs to the process, not to a BackEnd; a name left in it would make add()
    // throw.
    removeAllVariable();
    add("Tank1.Level", 1, 11, 2, "1.5");
    add("Tank2.Level", 1, 6, 2, "7");
    add("Text", 1, 12, 2, "hello");
    add("ReadOnly", 1, 6, 0, "3");
    AbstractVariable* pump = CreateVariable(0, 6, 2, "4");
    Poco::Dynamic::Var ignored(5);
    unsigned short quality = QUALITY_BAD;
    pump->setValue(ignored, quality);
    addVariable(pump, "Pump.State");
}

}  // namespace

BackEnd::BackEnd() : bus_(std::make_unique<testsupport::SessionBus>())
{
    registerTestVariables();
    service_ = std::thread(runVariableService);
    const bool reached = testsupport::waitFor(
        [] {
            std::vector<std::string> names;
            return ZQ_API_Get_Names(names) != 1;
        },
        std::chrono::seconds(30));
    if (!reached)
        throw std::runtime_error("the variable service did not come up");
}

BackEnd::~BackEnd()
{
    // The service has to be told to quit before the join, which waits for runVariableService to
    // return.
    quitVariableService();
    service_.join();
    removeAllVariable();
}

}  // namespace resttest
