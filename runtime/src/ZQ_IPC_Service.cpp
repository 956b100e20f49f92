#include "ZQ_IPC_Service.h"

#include "tagstore/ScaledVariables.h"
#include "tagstore/TagStore.h"
#include "tagstore/TextValue.h"

#include <gio/gio.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>

using Poco::Dynamic::Var;

// ---- text conversions -------------------------------------------------

namespace {

// The decimal text of an integer held as T, as Poco renders it.
template <class T>
bool integerText(const Var& value, const std::type_info& held, std::string& text)
{
    if (held != typeid(T))
        return false;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value.extract<T>()).ptr;
    text.assign(digits, end);
    return true;
}

// The text of `value` for a variable of data type `type`; false when the
// value has no text for that type.
bool renderValue(unsigned short type, const Var& value, std::string& text)
{
    switch (type) {
    case 1:
        text = (!value.isEmpty() && value.convert<bool>()) ? "1" : "0";
        return true;
    case 12:
        if (value.type() != typeid(std::string))
            return false;
        text = value.extract<std::string>();
        return true;
    default:
        // Poco renders every integer width as decimal, the signed 8-bit one
        // included (it is not taken for a character).
        if (value.isEmpty())
            return false;
        const std::type_info& held = value.type();
        // Integers, the most common values, without Poco's formatter; the
        // text is the same.
        if (!(integerText<uint16_t>(value, held, text) || integerText<int16_t>(value, held, text) ||
              integerText<int32_t>(value, held, text) || integerText<uint32_t>(value, held, text) ||
              integerText<int64_t>(value, held, text) || integerText<uint64_t>(value, held, text) ||
              integerText<int8_t>(value, held, text) || integerText<uint8_t>(value, held, text) ||
              integerText<long long>(value, held, text) || integerText<unsigned long long>(value, held, text)))
            text = value.convert<std::string>();
        return true;
    }
}

// Where readVariable copies values to, one per data type code (0 for codes
// above 12): a caller reading many variables keeps them from name to name,
// so a value of the type its slot held before is copied without allocating.
using ValueSlots = std::array<Var, 13>;

// readVariableText's work.
VariableText readVariable(const char* name, ValueSlots& slots)
{
    VariableText out;
    AbstractVariable* variable = getVariablePoint(name);
    if (variable == nullptr)
        return out;
    out.access = variable->getAccess();
    out.type = variable->getDataType();
    Var& value = slots[out.type < slots.size() ? out.type : 0];
    unsigned short quality = QUALITY_UNCERTAIN;
    try {
        variable->getValue(value, quality);
    } catch (...) {
        // A scaled or bit variable whose reference holds no usable number.
        return out;
    }
    out.quality = quality;
    try {
        std::string text;
        if (renderValue(static_cast<unsigned short>(out.type), value, text)) {
            out.value = std::move(text);
            out.result = 1;
        }
    } catch (...) {
        // Conversion refused by the value type: reported as a failed read.
    }
    return out;
}

}  // namespace

VariableText readVariableText(const std::string& name)
{
    ValueSlots slots;
    return readVariable(name.c_str(), slots);
}

namespace {

// A read-only variable is never written from outside the process, whatever
// its kind (memory variables themselves do not check access), nor through a
// scaled or bit variable derived from it at any depth.
bool writableFromOutside(AbstractVariable* variable)
{
    while (variable != nullptr) {
        if (variable->getAccess() == 0)
            return false;
        auto* derived = dynamic_cast<DerivedVariable*>(variable);
        variable = derived != nullptr ? derived->reference() : nullptr;
    }
    return true;
}

}  // namespace

unsigned char writeVariableText(const std::string& name, const std::string& text)
{
    AbstractVariable* variable = getVariablePoint(name.c_str());
    if (variable == nullptr || !writableFromOutside(variable))
        return 0;
    Var value;
    if (!textToValue(variable->getDataType(), text, value))
        return 0;
    try {
        return variable->writeItem(value) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::vector<std::string> getVariableNames()
{
    std::vector<std::string> names;
    getVariableAllNames(names);
    return names;
}

// ---- the IPCServer object and its methods ------------------------------

namespace {

constexpr const char* kBusName = "ZQ_runtime.RW.Variable";
constexpr const char* kObjectPath = "/ZQ_runtime/RW/Variable";

constexpr const char kIntrospection[] =
    "<node>"
    "  <interface name='ZQ_runtime.RW.Variable'>"
    "    <method name='ReadVariant'>"
    "      <arg type='s' name='name' direction='in'/>"
    "      <arg type='s' name='value' direction='out'/>"
    "      <arg type='u' name='access' direction='out'/>"
    "      <arg type='u' name='type' direction='out'/>"
    "      <arg type='u' name='quality' direction='out'/>"
    "      <arg type='y' name='result' direction='out'/>"
    "    </method>"
    "    <method name='ReadVariantArray'>"
    "      <arg type='as' name='names' direction='in'/>"
    "      <arg type='as' name='values' direction='out'/>"
    "      <arg type='au' name='accesss' direction='out'/>"
    "      <arg type='au' name='types' direction='out'/>"
    "      <arg type='au' name='qualitys' direction='out'/>"
    "      <arg type='ay' name='results' direction='out'/>"
    "    </method>"
    "    <method name='WriteVariant'>"
    "      <arg type='s' name='name' direction='in'/>"
    "      <arg type='s' name='value' direction='in'/>"
    "      <arg type='y' name='result' direction='out'/>"
    "    </method>"
    "    <method name='WriteVariantArray'>"
    "      <arg type='as' name='names' direction='in'/>"
    "      <arg type='as' name='values' direction='in'/>"
    "      <arg type='ay' name='results' direction='out'/>"
    "    </method>"
    "    <method name='GetNames'>"
    "      <arg type='as' name='names' direction='out'/>"
    "    </method>"
    "    <method name='IPC_error'/>"
    "  </interface>"
    "</node>";

// Largest reply body the service sends. The reference bus daemon drops a
// connection that sends a message above its limit (32 MiB by default), which
// would leave the runtime without its service; a reply that large gets the
// standard "limits exceeded" error instead.
constexpr gsize kMaxReplyBytes = 30u * 1024u * 1024u;

GDBusInterfaceInfo* interfaceInfo()
{
    // Parsed once; kept for the life of the process by the registration.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

GQuark service_error_quark()
{
    static gsize quark = 0;
    static const GDBusErrorEntry entries[] = {{0, "ZQ_runtime.RW.Error.SomeError"}};
    g_dbus_error_register_error_domain("service_error-quark", &quark, entries, G_N_ELEMENTS(entries));
    return static_cast<GQuark>(quark);
}

}  // namespace

// The exported object; it holds no state of its own.
struct IPCServer {
    GObject parent_instance;
};
struct IPCServerClass {
    GObjectClass parent_class;
};

G_DEFINE_TYPE(IPCServer, ipc_server, G_TYPE_OBJECT)

static void ipc_server_init(IPCServer*) {}
static void ipc_server_class_init(IPCServerClass*) {}

namespace {

// Sends `body` (floating or owned; consumed) as the reply, or the standard
// "limits exceeded" error when it is too large for the bus. A caller that
// knows its body takes at most `sizeBound` bytes saves computing its size.
void returnReply(GDBusMethodInvocation* invocation, GVariant* body, gsize sizeBound = G_MAXSIZE)
{
    g_variant_ref_sink(body);
    if (sizeBound > kMaxReplyBytes && g_variant_get_size(body) > kMaxReplyBytes)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.LimitsExceeded",
                                                   "The reply is too large for the bus");
    else
        g_dbus_method_invocation_return_value(invocation, body);
    g_variant_unref(body);
}

bool isWireText(const std::string& text)
{
    // D-Bus strings are valid UTF-8 without NUL bytes.
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// A string value of `text`, which isWireText accepted; GLib does not check
// it a second time.
GVariant* wireString(const std::string& text)
{
    GBytes* bytes = g_bytes_new(text.c_str(), text.size() + 1);
    GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
    return value;
}

// readVariable, with a value text that D-Bus cannot carry (a string
// variable holding arbitrary bytes) reported as a failed read.
VariableText readForWire(const char* name, ValueSlots& slots)
{
    VariableText read = readVariable(name, slots);
    if (!isWireText(read.value)) {
        read.value = "0";
        read.result = 0;
    }
    return read;
}

// The strings of an "as" argument, borrowed: each points into `array` (its
// child or its serialised data) and stays valid while `array` lives. Taken
// child by child, which for the arrays GDBus hands over is a reference
// each, where g_variant_get_strv costs several times as much.
std::vector<const char*> stringArray(GVariant* array)
{
    const gsize count = g_variant_n_children(array);
    std::vector<const char*> strings(count);
    for (gsize i = 0; i < count; ++i) {
        GVariant* child = g_variant_get_child_value(array, i);
        strings[i] = g_variant_get_string(child, nullptr);
        g_variant_unref(child);
    }
    return strings;
}

// An "as" value of `strings`, which must be valid UTF-8.
GVariant* stringArrayValue(const std::vector<std::string>& strings)
{
    std::vector<const char*> pointers;
    pointers.reserve(strings.size());
    for (const std::string& s : strings)
        pointers.push_back(s.c_str());
    return g_variant_new_strv(pointers.data(), static_cast<gssize>(pointers.size()));
}

// An array value of fixed-size elements ("au", "ay"), built in one piece.
template <class T>
GVariant* fixedArrayValue(const GVariantType* element, const std::vector<T>& items)
{
    return g_variant_new_fixed_array(element, items.data(), items.size(), sizeof(T));
}

void ipc_server_read_variant(IPCServer*, GDBusMethodInvocation* invocation, GVariant* parameters)
{
    const gchar* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    ValueSlots slots;
    VariableText read = readForWire(name, slots);
    // The text, its length and end, and the four numbers.
    const gsize sizeBound = read.value.size() + 32;
    returnReply(invocation,
                g_variant_new("(suuuy)", read.value.c_str(), read.access, read.type, read.quality, read.result),
                sizeBound);
}

void ipc_server_read_variant_array(IPCServer*, GDBusMethodInvocation* invocation, GVariant* parameters)
{
    GVariant* namesArg = g_variant_get_child_value(parameters, 0);
    const std::vector<const char*> names = stringArray(namesArg);
    const size_t count = names.size();
    // Each column in one pass; the value texts become the reply's strings
    // at once.
    std::vector<GVariant*> values(count);
    std::vector<guint32> accesses(count), types(count), qualities(count);
    std::vector<guchar> results(count);
    ValueSlots slots;
    gsize textBytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const VariableText read = readForWire(names[i], slots);
        values[i] = wireString(read.value);
        textBytes += read.value.size() + 1;
        accesses[i] = read.access;
        types[i] = read.type;
        qualities[i] = read.quality;
        results[i] = read.result;
    }
    g_variant_unref(namesArg);
    // The body takes at most the texts, an offset of 8 bytes for each, the
    // fixed columns, and the tuple's padding and offsets.
    const gsize sizeBound = textBytes + count * (8 + 3 * sizeof(guint32) + 1) + 64;
    returnReply(invocation,
                g_variant_new("(@as@au@au@au@ay)", g_variant_new_array(G_VARIANT_TYPE_STRING, values.data(), count),
                              fixedArrayValue(G_VARIANT_TYPE_UINT32, accesses),
                              fixedArrayValue(G_VARIANT_TYPE_UINT32, types),
                              fixedArrayValue(G_VARIANT_TYPE_UINT32, qualities),
                              fixedArrayValue(G_VARIANT_TYPE_BYTE, results)),
                sizeBound);
}

void ipc_server_write_variant(IPCServer*, GDBusMethodInvocation* invocation, GVariant* parameters)
{
    const gchar* name = nullptr;
    const gchar* value = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &value);
    returnReply(invocation, g_variant_new("(y)", writeVariableText(name, value)));
}

void ipc_server_write_variant_array(IPCServer*, GDBusMethodInvocation* invocation, GVariant* parameters)
{
    GVariant* namesArg = g_variant_get_child_value(parameters, 0);
    GVariant* valuesArg = g_variant_get_child_value(parameters, 1);
    std::vector<const char*> names = stringArray(namesArg);
    std::vector<const char*> values = stringArray(valuesArg);
    std::vector<guchar> results;
    for (size_t i = 0; i < names.size(); ++i) {
        // A name without a value at its index is not written.
        results.push_back(i < values.size() ? writeVariableText(names[i], values[i]) : 0);
    }
    g_variant_unref(valuesArg);
    g_variant_unref(namesArg);
    returnReply(invocation, g_variant_new("(@ay)", fixedArrayValue(G_VARIANT_TYPE_BYTE, results)));
}

void ipc_server_get_names(IPCServer*, GDBusMethodInvocation* invocation, GVariant*)
{
    std::vector<std::string> names;
    for (std::string& name : getVariableNames()) {
        // A name that D-Bus cannot carry could not be read back by a client
        // either; it is left out of the list.
        if (isWireText(name))
            names.push_back(std::move(name));
    }
    returnReply(invocation, g_variant_new("(@as)", stringArrayValue(names)));
}

void ipc_server_IPC_error(IPCServer*, GDBusMethodInvocation* invocation, GVariant*)
{
    g_dbus_method_invocation_return_error(invocation, service_error_quark(), 0, "There was an error!");
}

struct Method {
    const char* name;
    void (*run)(IPCServer*, GDBusMethodInvocation*, GVariant*);
};

constexpr Method kMethods[] = {
    {"ReadVariant", ipc_server_read_variant},
    {"ReadVariantArray", ipc_server_read_variant_array},
    {"WriteVariant", ipc_server_write_variant},
    {"WriteVariantArray", ipc_server_write_variant_array},
    {"GetNames", ipc_server_get_names},
    {"IPC_error", ipc_server_IPC_error},
};

// GDBus has already checked the method name and the argument types against
// the interface description.
void handleMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer server)
{
    for (const Method& m : kMethods) {
        if (g_strcmp0(m.name, method) == 0) {
            m.run(static_cast<IPCServer*>(server), invocation, parameters);
            return;
        }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

const GDBusInterfaceVTable kVTable = {handleMethodCall, nullptr, nullptr, {}};

}  // namespace

// ---- bus ownership and the service thread ------------------------------

static void on_bus_aquired(GDBusConnection* connection, const gchar*, gpointer)
{
    // A lost bus ends the service, not the process: the name is reported
    // lost and the loop goes on.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    auto* server = static_cast<IPCServer*>(g_object_new(ipc_server_get_type(), nullptr));
    GError* error = nullptr;
    guint id = g_dbus_connection_register_object(connection, kObjectPath, interfaceInfo(), &kVTable,
                                                 g_object_ref(server), g_object_unref, &error);
    if (id == 0) {
        g_object_unref(server);  // the registration's reference, not taken
        if (error->domain == G_IO_ERROR)
            std::fputs("Could not register service\n", stderr);
        else
            g_critical("file %s: line %d: unexpected error: %s (%s, %d)", "src/ZQ_IPC_Service", 1088,
                       error->message, g_quark_to_string(error->domain), error->code);
        g_error_free(error);
    }
    g_object_unref(server);
}

namespace {

void onNameLost(GDBusConnection*, const gchar*, gpointer)
{
    std::fputs("Could not aquire name\n", stderr);
}

// The quit hook: quits the running service loop. It holds a counted
// reference to the loop, so the loop lives until both the service thread
// and the hook have let go of it.
std::mutex quitMutex;
std::function<void()> quitHook;

using LoopRef = std::shared_ptr<GMainLoop>;

gboolean installQuitHook(gpointer data)
{
    LoopRef loop = *static_cast<LoopRef*>(data);
    std::lock_guard<std::mutex> lock(quitMutex);
    quitHook = [loop] { g_main_loop_quit(loop.get()); };
    return G_SOURCE_REMOVE;
}

}  // namespace

void runVariableService()
{
    LoopRef loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
    g_bus_own_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_aquired, nullptr, onNameLost,
                   nullptr, nullptr);
    // The hook is installed from inside the running loop: a quit asked for
    // before g_main_loop_run started would otherwise be lost.
    g_idle_add_full(G_PRIORITY_HIGH, installQuitHook, new LoopRef(loop),
                    [](gpointer data) { delete static_cast<LoopRef*>(data); });
    g_main_loop_run(loop.get());
}

void quitVariableService()
{
    std::lock_guard<std::mutex> lock(quitMutex);
    if (quitHook)
        quitHook();
}
