/*
 * Sends D-Bus method calls over one shared connection and turns the GVariant replies into plain
 * C++ values. connectClient must run before any call, and disconnectClient ends the connection's
 * use. The typed functions go through callOrThrow, which turns a failed call into an exception,
 * while call and callError leave the error visible to tests that expect one. Results are copied
 * out of a reply before it is released, so nothing returned to a test points into GLib memory.
 */
#include "IpcServiceClient.h"

#include <stdexcept>

namespace ipctest {

namespace {

// Null until connectClient succeeds and again after disconnectClient. The functions below use it
// without locking.
GDBusConnection* connection = nullptr;

// Generous: calls carry megabytes and run under sanitizers.
constexpr int kCallTimeoutMs = 120000;

// Returns a reply the caller must unref. The error's text is copied before the error is freed,
// because the exception outlives it.
GVariant* callOrThrow(const char* method, GVariant* parameters)
{
    GError* error = nullptr;
    GVariant* reply = call(method, parameters, &error);
    if (reply == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string(method) + " failed: " + message);
    }
    return reply;
}

// g_variant_get_strv allocates just the pointer array; the strings still belong to `array`. They
// are copied here, so the caller may release the variant afterwards, and g_free takes the pointer
// array alone.
std::vector<std::string> strings(GVariant* array)
{
    gsize count = 0;
    const gchar** raw = g_variant_get_strv(array, &count);
    std::vector<std::string> out(raw, raw + count);
    g_free(raw);
    return out;
}

// The returned data pointer lies inside the variant and is not freed. T must have the size of the
// array's element, such as guint32 for "au" and guchar for "ay". An empty array gives a count of 0
// and an empty vector.
template <class T>
std::vector<T> fixed(GVariant* array)
{
    gsize count = 0;
    const T* data = static_cast<const T*>(g_variant_get_fixed_array(array, &count, sizeof(T)));
    return std::vector<T>(data, data + count);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ReadReply& r)
{
    return out << "(\"" << r.value << "\", " << r.access << ", " << r.type << ", " << r.quality << ", " << r.result
               << ")";
}

// The pointers refer to the object's own copies in strings_, so they are taken after that vector
// is complete and stay valid while the object lives. An empty list still holds the closing null.
StringList::StringList(const std::vector<std::string>& strings) : strings_(strings)
{
    for (const std::string& s : strings_)
        pointers_.push_back(s.c_str());
    pointers_.push_back(nullptr);
}

void connectClient(const std::string& busAddress)
{
    GError* error = nullptr;
    // The message bus flag makes GIO say Hello to the daemon and get a unique name, which a bus
    // requires before it routes other calls.
    connection = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the test bus: " + message);
    }
}

void disconnectClient()
{
    // Allows a call without a connection, such as after a failed connect.
    if (connection == nullptr)
        return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
}

bool serviceHasName()
{
    // The question goes to the bus daemon, not to the service, so it can be answered before the
    // service is up. A failed call counts as "not owned", which suits polling.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "ZQ_runtime.RW.Variable"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

GVariant* call(const char* method, GVariant* parameters, GError** error)
{
    // No reply type is given, so a reply of any signature is accepted here and unpacked by the
    // caller. Null parameters send an empty argument list. A floating `parameters` is consumed by
    // the call.
    return g_dbus_connection_call_sync(connection, "ZQ_runtime.RW.Variable", "/ZQ_runtime/RW/Variable",
                                       "ZQ_runtime.RW.Variable", method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
}

std::string callError(const char* method, GVariant* parameters)
{
    GError* error = nullptr;
    GVariant* reply = call(method, parameters, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return "";
    }
    // Null when the failure did not come as a D-Bus error reply, for example a local timeout; the
    // message text then stands in for the name.
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string name = remote ? remote : error->message;
    g_free(remote);
    g_error_free(error);
    return name;
}

ReadReply readVariant(const std::string& name)
{
    GVariant* reply = callOrThrow("ReadVariant", g_variant_new("(s)", name.c_str()));
    const gchar* value = nullptr;
    ReadReply r;
    guchar result = 0;
    // "&s" borrows the text from the reply, so it is copied before the unref. "y" stores a single
    // byte and therefore needs a guchar, not the wider r.result.
    g_variant_get(reply, "(&suuuy)", &value, &r.access, &r.type, &r.quality, &result);
    r.value = value;
    r.result = result;
    g_variant_unref(reply);
    return r;
}

std::vector<ReadReply> readVariantArray(const std::vector<std::string>& names)
{
    // The temporary StringList lives until the end of this statement, and "^as" copies the strings
    // into the variant before that.
    GVariant* reply = callOrThrow("ReadVariantArray", g_variant_new("(^as)", StringList(names).get()));
    GVariant* parts[5];
    // The children are values, accesses, types, qualities and results, in that order. Each holds a
    // reference of its own, released once its content is copied.
    for (gsize i = 0; i < 5; ++i)
        parts[i] = g_variant_get_child_value(reply, i);
    std::vector<std::string> values = strings(parts[0]);
    std::vector<guint32> accesses = fixed<guint32>(parts[1]);
    std::vector<guint32> types = fixed<guint32>(parts[2]);
    std::vector<guint32> qualities = fixed<guint32>(parts[3]);
    std::vector<guchar> results = fixed<guchar>(parts[4]);
    for (GVariant* part : parts)
        g_variant_unref(part);
    g_variant_unref(reply);
    // The loop below indexes all five arrays with the length of the first, so unequal lengths must
    // stop here.
    if (accesses.size() != values.size() || types.size() != values.size() || qualities.size() != values.size() ||
        results.size() != values.size())
        throw std::runtime_error("ReadVariantArray replied arrays of different lengths");
    std::vector<ReadReply> out;
    for (size_t i = 0; i < values.size(); ++i)
        out.push_back({values[i], accesses[i], types[i], qualities[i], results[i]});
    return out;
}

unsigned char writeVariant(const std::string& name, const std::string& value)
{
    GVariant* reply = callOrThrow("WriteVariant", g_variant_new("(ss)", name.c_str(), value.c_str()));
    guchar result = 0;
    g_variant_get(reply, "(y)", &result);
    g_variant_unref(reply);
    return result;
}

std::vector<unsigned char> writeVariantArray(const std::vector<std::string>& names,
                                             const std::vector<std::string>& values)
{
    GVariant* reply = callOrThrow("WriteVariantArray",
                                  g_variant_new("(^as^as)", StringList(names).get(), StringList(values).get()));
    GVariant* results = g_variant_get_child_value(reply, 0);
    // Copied while both variants are still held, since the bytes lie in their memory.
    std::vector<unsigned char> out = fixed<guchar>(results);
    g_variant_unref(results);
    g_variant_unref(reply);
    return out;
}

std::vector<std::string> getNames()
{
    GVariant* reply = callOrThrow("GetNames", nullptr);
    GVariant* names = g_variant_get_child_value(reply, 0);
    std::vector<std::string> out = strings(names);
    g_variant_unref(names);
    g_variant_unref(reply);
    return out;
}

}  // namespace ipctest
