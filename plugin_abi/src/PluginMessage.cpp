// The message sink every runtime plug-in exports: registerMessage stores
// the callable in the exported global messge.
#include "plugin_abi/DriverInterfaces.h"

PLUGIN_API extern MessageSink messge;
PLUGIN_API void registerMessage(MessageSink sink);

MessageSink messge;

void registerMessage(MessageSink sink)
{
    messge = std::move(sink);
}
