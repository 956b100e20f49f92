#include "ZQ_API_CPP.h"
#include "zq_api/CallCanceller.h"

#include <gio/gio.h>

#include <mutex>

namespace {

constexpr const char* kBusName = "ZQ_runtime.RW.Variable";
constexpr const char* kObjectPath = "/ZQ_runtime/RW/Variable";
constexpr const char* kInterface = "ZQ_runtime.RW.Variable";
// A runtime that does not answer within this time counts as unreachable.
constexpr int kCallTimeoutMs = 10000;

constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = 1;

// The library's bus connection, shared by all threads. It is opened on
// first use and again after the bus closed it; the last ZQ_API_Close drops
// it. Calls in flight hold references of their own.
std::mutex connectionMutex;
GDBusConnection* connection = nullptr;
unsigned openCount = 0;

// A private connection to the session bus, so that the bus going away
// closes only this connection and never ends the process.
GDBusConnection* connectSessionBus()
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_error_free(error);
        return nullptr;
    }
    GDBusConnection* opened = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (opened == nullptr) {
        g_error_free(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(opened, FALSE);
    return opened;
}

// A counted reference to the shared connection; null when the bus cannot be
// reached.
GDBusConnection* acquireConnection()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (connection != nullptr && g_dbus_connection_is_closed(connection)) {
        g_object_unref(connection);
        connection = nullptr;
    }
    if (connection == nullptr)
        connection = connectSessionBus();
    return connection != nullptr ? static_cast<GDBusConnection*>(g_object_ref(connection)) : nullptr;
}

// The canceller of this thread's calls (CallCanceller::Scope); null outside
// any scope.
thread_local GCancellable* threadCanceller = nullptr;

// Calls `method` of the variable service with `parameters` (floating,
// consumed); the reply of type `replyType`, or null on any failure, a
// cancelled call included.
GVariant* callService(const char* method, GVariant* parameters, const char* replyType)
{
    g_variant_ref_sink(parameters);
    GVariant* reply = nullptr;
    GCancellable* cancellable = threadCanceller;
    GDBusConnection* bus = g_cancellable_is_cancelled(cancellable) ? nullptr : acquireConnection();
    if (bus != nullptr) {
        GError* error = nullptr;
        reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, method, parameters,
                                            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                            cancellable, &error);
        if (reply == nullptr)
            g_error_free(error);
        g_object_unref(bus);
    }
    g_variant_unref(parameters);
    return reply;
}

// D-Bus strings are valid UTF-8 without NUL bytes.
bool isWireText(const std::string& text)
{
    return text.find('\0') == std::string::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// An "as" value of `strings`, all of them wire texts.
GVariant* stringArrayValue(const std::vector<const std::string*>& strings)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string* s : strings)
        g_variant_builder_add(&builder, "s", s->c_str());
    return g_variant_builder_end(&builder);
}

// The elements of a fixed-size array child ("au", "ay") of `reply`.
template <class T>
std::vector<T> fixedArray(GVariant* reply, gsize index)
{
    GVariant* child = g_variant_get_child_value(reply, index);
    gsize count = 0;
    const T* items = static_cast<const T*>(g_variant_get_fixed_array(child, &count, sizeof(T)));
    std::vector<T> out(items, items + count);
    g_variant_unref(child);
    return out;
}

std::vector<std::string> stringArray(GVariant* reply, gsize index)
{
    GVariant* child = g_variant_get_child_value(reply, index);
    gsize count = 0;
    const gchar** raw = g_variant_get_strv(child, &count);
    std::vector<std::string> out(raw, raw + count);
    g_free(raw);
    g_variant_unref(child);
    return out;
}

// What the runtime answers for a name it does not know.
ZQ_IPC_VARIABLE unknownVariable()
{
    ZQ_IPC_VARIABLE record;
    record.value = "0";
    return record;
}

}  // namespace

namespace zq_api {

CallCanceller::CallCanceller() : cancellable_(g_cancellable_new()) {}

CallCanceller::~CallCanceller()
{
    g_object_unref(cancellable_);
}

void CallCanceller::cancel()
{
    g_cancellable_cancel(cancellable_);
}

void CallCanceller::rearm()
{
    g_cancellable_reset(cancellable_);
}

CallCanceller::Scope::Scope(CallCanceller& canceller) : previous_(threadCanceller)
{
    threadCanceller = canceller.cancellable_;
}

CallCanceller::Scope::~Scope()
{
    threadCanceller = previous_;
}

}  // namespace zq_api

int32_t ZQ_API_Init()
{
    GDBusConnection* bus = acquireConnection();
    if (bus == nullptr)
        return kFailure;
    g_object_unref(bus);
    std::lock_guard<std::mutex> lock(connectionMutex);
    ++openCount;
    return kSuccess;
}

int32_t ZQ_API_Close()
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (openCount == 0)
        return kSuccess;
    if (--openCount == 0 && connection != nullptr) {
        g_object_unref(connection);
        connection = nullptr;
    }
    return kSuccess;
}

int32_t ZQ_API_Get_Names(std::vector<std::string>& names)
{
    GVariant* reply = callService("GetNames", g_variant_new("()"), "(as)");
    if (reply == nullptr)
        return kFailure;
    std::vector<std::string> listed = stringArray(reply, 0);
    g_variant_unref(reply);
    names.insert(names.end(), listed.begin(), listed.end());
    return kSuccess;
}

int32_t ZQ_API_ReadArray(std::vector<std::string> names, std::vector<ZQ_IPC_VARIABLE>& records,
                         std::vector<uint8_t>& bytes)
{
    // Names D-Bus cannot carry cannot be runtime names either: they are
    // answered here as unknown, the others asked in one call.
    std::vector<const std::string*> asked;
    for (const std::string& name : names) {
        if (isWireText(name))
            asked.push_back(&name);
    }
    std::vector<std::string> values;
    std::vector<guint32> accesses, types, qualities;
    std::vector<guchar> results;
    if (!asked.empty()) {
        GVariant* reply = callService("ReadVariantArray", g_variant_new("(@as)", stringArrayValue(asked)),
                                      "(asauauauay)");
        if (reply == nullptr)
            return kFailure;
        values = stringArray(reply, 0);
        accesses = fixedArray<guint32>(reply, 1);
        types = fixedArray<guint32>(reply, 2);
        qualities = fixedArray<guint32>(reply, 3);
        results = fixedArray<guchar>(reply, 4);
        g_variant_unref(reply);
        const size_t n = asked.size();
        if (values.size() != n || accesses.size() != n || types.size() != n || qualities.size() != n ||
            results.size() != n)
            return kFailure;
    }
    size_t next = 0;
    for (const std::string& name : names) {
        if (next < asked.size() && asked[next] == &name) {
            ZQ_IPC_VARIABLE record;
            record.value = std::move(values[next]);
            record.attribute = static_cast<int32_t>(accesses[next]);
            record.dataType = static_cast<int32_t>(types[next]);
            record.status = static_cast<int32_t>(qualities[next]);
            records.push_back(std::move(record));
            bytes.push_back(results[next] == 1 ? 1 : 0);
            ++next;
        } else {
            records.push_back(unknownVariable());
            bytes.push_back(0);
        }
    }
    return kSuccess;
}

int32_t ZQ_API_WriteArray(std::vector<std::string> names, std::vector<std::string> values,
                          std::vector<uint8_t>& bytes)
{
    if (names.size() != values.size())
        return kFailure;
    // Pairs D-Bus cannot carry are refused here, the others written in one
    // call.
    std::vector<const std::string*> askedNames, askedValues;
    std::vector<size_t> askedIndex;
    for (size_t i = 0; i < names.size(); ++i) {
        if (isWireText(names[i]) && isWireText(values[i])) {
            askedNames.push_back(&names[i]);
            askedValues.push_back(&values[i]);
            askedIndex.push_back(i);
        }
    }
    std::vector<uint8_t> written(names.size(), 0);
    if (!askedNames.empty()) {
        GVariant* reply = callService(
            "WriteVariantArray",
            g_variant_new("(@as@as)", stringArrayValue(askedNames), stringArrayValue(askedValues)), "(ay)");
        if (reply == nullptr)
            return kFailure;
        std::vector<guchar> results = fixedArray<guchar>(reply, 0);
        g_variant_unref(reply);
        if (results.size() != askedNames.size())
            return kFailure;
        for (size_t k = 0; k < results.size(); ++k)
            written[askedIndex[k]] = results[k] == 1 ? 1 : 0;
    }
    bytes.insert(bytes.end(), written.begin(), written.end());
    for (uint8_t ok : written) {
        if (ok == 0)
            return kFailure;
    }
    return kSuccess;
}
