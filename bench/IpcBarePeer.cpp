// The bare GDBus peers of ipc_bench: ReadVariant and ReadVariantArray of the
// variable service's interface, with the same signatures, answering from a
// table of replies loaded at start.
//
//   ipc_bare_peer <bus name> <table file> <service> [floor]
//
// Bare: written the plain GDBus way (the names taken with
// g_variant_get_strv, reply arrays made in one piece with g_variant_new_strv
// and g_variant_new_fixed_array, names looked up in a GHashTable).
// Floor: ReadVariantArray answers without looking at the names, with a
// reply made once for each number of names asked for (the first that many
// rows of the table, which is what ipc_bench asks for) and kept: what
// remains is what GDBus and the bus cost any server of this method, the
// least a server can spend on a call. ReadVariant answers as the bare peer.
//
// The table file holds one serialised "(as(asauauauay))" value: the names
// and the variable service's ReadVariantArray reply for them. The peer takes
// the interface description from the running variable service <service>
// (Introspect), so its methods are the service's own; it owns <bus name> on
// the session bus, serves the object path of the variable service and runs
// until SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr const char* kObjectPath = "/ZQ_runtime/RW/Variable";
constexpr const char* kInterface = "ZQ_runtime.RW.Variable";

struct Entry {
    const gchar* value;
    guint32 access;
    guint32 type;
    guint32 quality;
    guchar result;
};

// Name -> Entry*, filled from the table file.
GHashTable* table = nullptr;
// The table's rows in order, for the floor's replies.
std::vector<const gchar*> rowValues;
std::vector<guint32> rowAccesses, rowTypes, rowQualities;
std::vector<guchar> rowResults;
bool floorMode = false;

const Entry kUnknown = {"0", 0, 0, 0, 0};

const Entry& lookUp(const gchar* name)
{
    const auto* entry = static_cast<const Entry*>(g_hash_table_lookup(table, name));
    return entry != nullptr ? *entry : kUnknown;
}

void readVariant(GDBusMethodInvocation* invocation, GVariant* parameters)
{
    const gchar* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    const Entry& e = lookUp(name);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(suuuy)", e.value, e.access, e.type, e.quality, e.result));
}

// "(asauauauay)" of the columns, made the plain way (floating).
GVariant* replyOf(const std::vector<const gchar*>& values, const std::vector<guint32>& accesses,
                  const std::vector<guint32>& types, const std::vector<guint32>& qualities,
                  const std::vector<guchar>& results)
{
    const gsize count = values.size();
    return g_variant_new("(@as@au@au@au@ay)", g_variant_new_strv(values.data(), static_cast<gssize>(count)),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, accesses.data(), count, sizeof(guint32)),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, types.data(), count, sizeof(guint32)),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, qualities.data(), count, sizeof(guint32)),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, results.data(), count, sizeof(guchar)));
}

void readVariantArray(GDBusMethodInvocation* invocation, GVariant* parameters)
{
    gsize count = 0;
    GVariant* namesArgument = g_variant_get_child_value(parameters, 0);
    const gchar** names = g_variant_get_strv(namesArgument, &count);
    std::vector<const gchar*> values(count);
    std::vector<guint32> accesses(count), types(count), qualities(count);
    std::vector<guchar> results(count);
    for (gsize i = 0; i < count; ++i) {
        const Entry& e = lookUp(names[i]);
        values[i] = e.value;
        accesses[i] = e.access;
        types[i] = e.type;
        qualities[i] = e.quality;
        results[i] = e.result;
    }
    g_free(names);
    g_variant_unref(namesArgument);
    g_dbus_method_invocation_return_value(invocation, replyOf(values, accesses, types, qualities, results));
}

template <class T>
std::vector<T> firstRows(const std::vector<T>& column, gsize count)
{
    return std::vector<T>(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(count));
}

// The floor's ReadVariantArray: the reply for as many names as were asked
// for, made at the first such call and kept.
void readVariantArrayFloor(GDBusMethodInvocation* invocation, GVariant* parameters)
{
    static std::map<gsize, GVariant*> replies;
    GVariant* namesArgument = g_variant_get_child_value(parameters, 0);
    const gsize count = std::min(g_variant_n_children(namesArgument), rowResults.size());
    g_variant_unref(namesArgument);
    GVariant*& reply = replies[count];
    if (reply == nullptr) {
        reply = g_variant_ref_sink(replyOf(firstRows(rowValues, count), firstRows(rowAccesses, count),
                                           firstRows(rowTypes, count), firstRows(rowQualities, count),
                                           firstRows(rowResults, count)));
    }
    g_dbus_method_invocation_return_value(invocation, reply);
}

void handleMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer)
{
    if (g_strcmp0(method, "ReadVariant") == 0)
        readVariant(invocation, parameters);
    else if (g_strcmp0(method, "ReadVariantArray") == 0)
        (floorMode ? readVariantArrayFloor : readVariantArray)(invocation, parameters);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

const GDBusInterfaceVTable kVTable = {handleMethodCall, nullptr, nullptr, {}};

// The interface of the variable service `service`, as it describes itself;
// null when it cannot be had.
GDBusInterfaceInfo* serviceInterface(GDBusConnection* connection, const char* service)
{
    GVariant* reply = g_dbus_connection_call_sync(connection, service, kObjectPath,
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr)
        return nullptr;
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);  // kept for the life of the process
    g_variant_unref(reply);
    return node != nullptr ? g_dbus_node_info_lookup_interface(node, kInterface) : nullptr;
}

void onNameLost(GDBusConnection*, const gchar* name, gpointer)
{
    std::fprintf(stderr, "ipc_bare_peer: lost or could not own %s\n", name);
    std::exit(1);
}

// Fills `table` from the file; the loaded value is kept for the life of the
// process (the entries point into it).
bool load(const char* path)
{
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, nullptr))
        return false;
    GVariant* loaded = g_variant_ref_sink(
        g_variant_new_from_data(G_VARIANT_TYPE("(as(asauauauay))"), contents, length, FALSE, g_free, contents));
    GVariant* names = g_variant_get_child_value(loaded, 0);
    GVariant* reply = g_variant_get_child_value(loaded, 1);
    GVariant* columns[5];
    for (gsize i = 0; i < 5; ++i)
        columns[i] = g_variant_get_child_value(reply, i);
    const gsize count = g_variant_n_children(names);
    gsize n = 0;
    const auto* accesses = static_cast<const guint32*>(g_variant_get_fixed_array(columns[1], &n, sizeof(guint32)));
    const auto* types = static_cast<const guint32*>(g_variant_get_fixed_array(columns[2], &n, sizeof(guint32)));
    const auto* qualities = static_cast<const guint32*>(g_variant_get_fixed_array(columns[3], &n, sizeof(guint32)));
    const auto* results = static_cast<const guchar*>(g_variant_get_fixed_array(columns[4], &n, sizeof(guchar)));
    if (n != count || g_variant_n_children(columns[0]) != count)
        return false;
    table = g_hash_table_new(g_str_hash, g_str_equal);
    for (gsize i = 0; i < count; ++i) {
        GVariant* name = g_variant_get_child_value(names, i);
        GVariant* value = g_variant_get_child_value(columns[0], i);
        // Children of a serialised value point into its data, which stays.
        auto* entry = new Entry{g_variant_get_string(value, nullptr), accesses[i], types[i], qualities[i], results[i]};
        rowValues.push_back(entry->value);
        rowAccesses.push_back(entry->access);
        rowTypes.push_back(entry->type);
        rowQualities.push_back(entry->quality);
        rowResults.push_back(entry->result);
        g_hash_table_insert(table, const_cast<gchar*>(g_variant_get_string(name, nullptr)), entry);
        g_variant_unref(name);
        g_variant_unref(value);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    floorMode = argc == 5 && std::strcmp(argv[4], "floor") == 0;
    if (argc != 4 && !floorMode) {
        std::fputs("usage: ipc_bare_peer <bus name> <table file> <service> [floor]\n", stderr);
        return 2;
    }
    if (!load(argv[2])) {
        std::fprintf(stderr, "ipc_bare_peer: cannot load %s\n", argv[2]);
        return 1;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusInterfaceInfo* interface = bus != nullptr ? serviceInterface(bus, argv[3]) : nullptr;
    if (interface == nullptr) {
        std::fprintf(stderr, "ipc_bare_peer: cannot read the interface of %s\n", argv[3]);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    // Served before the name is taken: a caller that sees the name finds it.
    if (g_dbus_connection_register_object(bus, kObjectPath, interface, &kVTable, nullptr, nullptr, nullptr) == 0) {
        std::fputs("ipc_bare_peer: cannot register the object\n", stderr);
        return 1;
    }
    g_bus_own_name_on_connection(bus, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, onNameLost, nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}
