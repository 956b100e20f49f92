// The D-Bus variable service seen from a GIO client in another thread of
// the same process, through a private dbus-daemon: single ReadVariant round
// trips and ReadVariantArray of 1,000 and 10,000 names, next to a bare
// D-Bus round trip (org.freedesktop.DBus.Peer.Ping to the service's name,
// answered by GDBus itself) that shows what the bus alone costs.
#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"
#include "testsupport/Support.h"

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kVariables = 10000;
constexpr const char* kService = "ZQ_runtime.RW.Variable";
constexpr const char* kPath = "/ZQ_runtime/RW/Variable";

GDBusConnection* client = nullptr;
std::vector<std::string> variableNames;

// A round trip; aborts the benchmark run on an error reply.
void roundTrip(benchmark::State& state, const char* interface, const char* method, GVariant* parameters)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(client, kService, kPath, interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (reply == nullptr) {
        state.SkipWithError(error->message);
        g_error_free(error);
        return;
    }
    benchmark::DoNotOptimize(reply);
    g_variant_unref(reply);
}

void BM_PeerPing(benchmark::State& state)
{
    for (auto _ : state)
        roundTrip(state, "org.freedesktop.DBus.Peer", "Ping", nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerPing)->UseRealTime();

void BM_ReadVariant(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state) {
        const std::string& name = variableNames[i++ % variableNames.size()];
        roundTrip(state, kService, "ReadVariant", g_variant_new("(s)", name.c_str()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadVariant)->UseRealTime();

void BM_ReadVariantArray(benchmark::State& state)
{
    std::vector<const char*> names;
    for (int i = 0; i < state.range(0); ++i)
        names.push_back(variableNames[static_cast<size_t>(i)].c_str());
    names.push_back(nullptr);
    for (auto _ : state)
        roundTrip(state, kService, "ReadVariantArray", g_variant_new("(^as)", names.data()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadVariantArray)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Variables of every data type, with values.
void registerVariables()
{
    for (int i = 0; i < kVariables; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Bench.Variable%05d", i);
        unsigned short type = static_cast<unsigned short>(i % 12 + 1);
        AbstractVariable* variable = CreateVariable(1, type, 2, std::to_string(i).c_str());
        if (type == 12) {
            Poco::Dynamic::Var text = std::string("text ") + name;
            unsigned short quality = QUALITY_GOOD;
            variable->setValue(text, quality);
        }
        addVariable(variable, name);
        variableNames.push_back(name);
    }
}

bool serviceHasName()
{
    GVariant* reply = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    testsupport::SessionBus bus;
    registerVariables();
    std::thread service(runVariableService);
    client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    int status = 1;
    if (client != nullptr && testsupport::waitFor(serviceHasName)) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    } else {
        std::fputs("the variable service did not come up on the private bus\n", stderr);
    }
    quitVariableService();
    service.join();
    if (client != nullptr) {
        g_dbus_connection_close_sync(client, nullptr, nullptr);
        g_object_unref(client);
    }
    removeAllVariable();
    return status;
}
