// Runs the D-Bus variable service in a process of its own until killed.
// With --occupy-object, the service's object path is taken on the session
// connection first, so the service's own registration fails.
#include "ZQ_IPC_Service.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

bool occupyObjectPath()
{
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml("<node><interface name='ZQ_runtime.RW.Variable'/></node>", nullptr);
    static const GDBusInterfaceVTable vtable = {};
    guint id = g_dbus_connection_register_object(connection, "/ZQ_runtime/RW/Variable", node->interfaces[0],
                                                 &vtable, nullptr, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0) {
        std::fprintf(stderr, "cannot occupy the object path: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--occupy-object") == 0 && !occupyObjectPath())
        return 1;
    runVariableService();
    return 0;
}
