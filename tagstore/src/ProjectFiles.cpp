#include "tagstore/TagStore.h"

// Project file loading is being written; until then no project loads.
bool initializeVariableByXML(const char*)
{
    removeAllVariable();
    return false;
}
