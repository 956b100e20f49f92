// TagStore.xml, ScaleTagStore.xml and BitwiseTagStore.xml (three parts of
// the input, cut at NUL bytes) loaded into the registry as the runtime
// loads a project, then every variable read once.
#include "FuzzSupport.h"

#include "tagstore/TagStore.h"

#include <Poco/Exception.h>

static fuzz::Workspace workspace("tagstore");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> parts = fuzz::splitParts(data, size, 3);
    workspace.write("TagStore.xml", parts[0]);
    workspace.write("ScaleTagStore.xml", parts[1]);
    workspace.write("BitwiseTagStore.xml", parts[2]);
    initializeVariableByXML((workspace.path() + "/").c_str());
    std::vector<AbstractVariable*> variables;
    getAllVariable(variables);
    for (AbstractVariable* variable : variables) {
        Poco::Dynamic::Var value;
        unsigned short quality = 0;
        try {
            variable->getValue(value, quality);
        } catch (const Poco::Exception&) {
            // A scaled or bit variable over a reference without a number
            // raises, as documented; every reader catches it.
        }
    }
    removeAllVariable();
    return 0;
}
