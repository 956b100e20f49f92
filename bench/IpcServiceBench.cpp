// The D-Bus variable service, two ways, over a private dbus-daemon:
//
// 1. The real `runtime` program, in a process of its own, with a project of
//    10,000 memory variables (every data type), against the bare GDBus peer
//    (ipc_bare_peer, a process of its own) that answers ReadVariant and
//    ReadVariantArray with the same signatures from a table of the
//    runtime's own replies (checked equal before timing). Both are called
//    from this process in alternating blocks, so a change of the machine's
//    load weighs on both alike. For single ReadVariant, and
//    ReadVariantArray of 1,000 and 10,000 names, it prints the median round
//    trip of both, the CPU time each server process used per call (all its
//    threads, from /proc), and runtime / bare of each, from the same run.
// 2. The service in a thread of this process with the same variables added
//    in code (Google Benchmark): single ReadVariant round trips and
//    ReadVariantArray of 1,000 and 10,000 names, next to a bare D-Bus round
//    trip (org.freedesktop.DBus.Peer.Ping to the service's name, answered
//    by GDBus itself) that shows what the bus alone costs.
//
// No CPU affinity is set: every process (the bus, the runtime, the peer)
// inherits this one's, so run it under taskset to pin the whole run.
// Google Benchmark's options apply to part 2.
#include "ZQ_IPC_Service.h"
#include "tagstore/TagStore.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/Support.h"

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kVariables = 10000;
constexpr const char* kService = "ZQ_runtime.RW.Variable";
constexpr const char* kPath = "/ZQ_runtime/RW/Variable";

GDBusConnection* client = nullptr;
std::vector<std::string> variableNames;

// Name, data type and default text of variable `i` of the project.
struct VariableSpec {
    std::string name;
    unsigned short type;
    std::string text;
};

VariableSpec variableSpec(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "Bench.Variable%05d", i);
    const auto type = static_cast<unsigned short>(i % 12 + 1);
    return {name, type, type == 12 ? std::string("text ") + name : std::to_string(i)};
}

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

// The project's variables, added in code.
void registerVariables()
{
    for (int i = 0; i < kVariables; ++i) {
        const VariableSpec spec = variableSpec(i);
        addVariable(CreateVariable(1, spec.type, 2, spec.text.c_str()), spec.name.c_str());
    }
}

bool hasOwner(const char* name)
{
    GVariant* reply = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

bool serviceHasName()
{
    return hasOwner(kService);
}

// ---- part 1: the runtime process against the bare peer process ----------

constexpr const char* kBarePeer = "Bench.Bare.Variable";

using Clock = std::chrono::steady_clock;

// The reply of `method` from the peer owning `bus` (`parameters` is consumed
// when floating); throws on an error.
GVariant* callOn(const char* bus, const char* method, GVariant* parameters)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(client, bus, kPath, kService, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (reply == nullptr) {
        std::string message = std::string(method) + " to " + bus + " failed: " + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    return reply;
}

// "(as)" of the first `count` names of the project (a reference owned by
// the caller).
GVariant* namesArgument(int count)
{
    std::vector<const char*> names;
    for (int i = 0; i < count; ++i)
        names.push_back(variableNames[static_cast<size_t>(i)].c_str());
    names.push_back(nullptr);
    return g_variant_ref_sink(g_variant_new("(^as)", names.data()));
}

// CPU time the threads of process `pid` have used, in microseconds.
double cpuMicros(pid_t pid)
{
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds)
            total += nanoseconds / 1000;
    }
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times `method` with `parameters` (a reference for every call) on the
// runtime and on the bare peer (`pids`), `perBlock` calls at a time, in
// `blocks` alternating blocks; prints the median round trips, the CPU time
// each server process used per call, and the ratios.
void compare(const char* label, const char* method, const std::function<GVariant*()>& parameters, int blocks,
             int perBlock, const pid_t (&pids)[2])
{
    std::vector<double> times[2];
    double cpu[2] = {0, 0};
    const char* peers[2] = {kService, kBarePeer};
    for (int block = 0; block < blocks; ++block) {
        for (int turn = 0; turn < 2; ++turn) {
            const int peer = (block + turn) % 2;
            const double cpuBefore = cpuMicros(pids[peer]);
            for (int call = 0; call < perBlock; ++call) {
                GVariant* arguments = parameters();
                const auto start = Clock::now();
                g_variant_unref(callOn(peers[peer], method, arguments));
                times[peer].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                g_variant_unref(arguments);
            }
            cpu[peer] += cpuMicros(pids[peer]) - cpuBefore;
        }
    }
    const double runtime = median(times[0]), bare = median(times[1]);
    const double calls = static_cast<double>(blocks * perBlock);
    std::printf("  %-28s  round trip: runtime %9.1f us  bare peer %9.1f us  runtime / bare %6.3f\n", label,
                runtime, bare, runtime / bare);
    std::printf("  %-28s  server CPU: runtime %9.1f us  bare peer %9.1f us  runtime / bare %6.3f\n", "",
                cpu[0] / calls, cpu[1] / calls, cpu[0] / cpu[1]);
}

// TagStore.xml of the project: the memory variables of variableSpec.
std::string projectVariables()
{
    std::string xml = "<DataTable>";
    for (int i = 0; i < kVariables; ++i) {
        const VariableSpec spec = variableSpec(i);
        xml += "<Data><Identifier>1</Identifier><NameId>" + spec.name + "</NameId><Type>" +
               std::to_string(spec.type) + "</Type><Access>2</Access><DefaultValue>" + spec.text +
               "</DefaultValue></Data>";
    }
    return xml + "</DataTable>";
}

void compareProcesses()
{
    testsupport::RuntimeFolder folder;
    folder.write("project/TagStore.xml", projectVariables());
    testsupport::Process runtime({RUNTIME_PROGRAM}, folder.runtimeOptions());
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> all(namesArgument(kVariables), g_variant_unref);
    auto served = [&] {
        if (!serviceHasName())
            return false;
        GVariant* reply = callOn(kService, "GetNames", nullptr);
        GVariant* names = g_variant_get_child_value(reply, 0);
        const bool complete = g_variant_n_children(names) == kVariables;
        g_variant_unref(names);
        g_variant_unref(reply);
        return complete;
    };
    if (!testsupport::waitFor(served, std::chrono::seconds(60)))
        throw std::runtime_error("the runtime did not serve its variables: " +
                                 testsupport::readFile(folder.file("stderr.log")));

    // The peer answers with the runtime's own replies.
    GVariant* runtimeReply = callOn(kService, "ReadVariantArray", all.get());
    GVariant* names = g_variant_get_child_value(all.get(), 0);
    GVariant* table = g_variant_ref_sink(g_variant_new("(@as@(asauauauay))", names, runtimeReply));
    const std::string tableFile = folder.file("bare-peer-table");
    g_file_set_contents(tableFile.c_str(), static_cast<const gchar*>(g_variant_get_data(table)),
                        static_cast<gssize>(g_variant_get_size(table)), nullptr);
    g_variant_unref(table);
    g_variant_unref(names);
    g_variant_unref(runtimeReply);
    testsupport::Process bare({BARE_PEER_PROGRAM, kBarePeer, tableFile, kService});
    if (!testsupport::waitFor([] { return hasOwner(kBarePeer); }, std::chrono::seconds(30)))
        throw std::runtime_error("the bare peer did not come up");
    GVariant* bareReply = callOn(kBarePeer, "ReadVariantArray", all.get());
    runtimeReply = callOn(kService, "ReadVariantArray", all.get());
    const bool same = g_variant_equal(bareReply, runtimeReply);
    g_variant_unref(bareReply);
    g_variant_unref(runtimeReply);
    if (!same)
        throw std::runtime_error("the bare peer's reply differs from the runtime's");

    std::printf("runtime process (%d variables) against the bare GDBus peer process: median round trip and\n"
                "server CPU time per call\n",
                kVariables);
    const pid_t pids[2] = {runtime.pid(), bare.pid()};
    size_t next = 0;
    compare("ReadVariant", "ReadVariant",
            [&] { return g_variant_ref_sink(g_variant_new("(s)", variableNames[next++ % variableNames.size()].c_str())); }, 20, 100,
            pids);
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> thousand(namesArgument(1000), g_variant_unref);
    compare("ReadVariantArray 1000 names", "ReadVariantArray", [&] { return g_variant_ref(thousand.get()); }, 20,
            10, pids);
    compare("ReadVariantArray 10000 names", "ReadVariantArray", [&] { return g_variant_ref(all.get()); }, 10, 4,
            pids);
    std::fflush(stdout);
    runtime.signal(SIGTERM);
    if (runtime.wait(std::chrono::seconds(60)) != 0)
        throw std::runtime_error("the runtime did not end cleanly");
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    testsupport::SessionBus bus;
    for (int i = 0; i < kVariables; ++i)
        variableNames.push_back(variableSpec(i).name);
    client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (client == nullptr) {
        std::fputs("cannot connect to the private bus\n", stderr);
        return 1;
    }
    try {
        compareProcesses();  // the runtime's name is free again when it ends
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ipc_bench: %s\n", e.what());
        return 1;
    }

    registerVariables();
    std::thread service(runVariableService);
    int status = 1;
    if (testsupport::waitFor(serviceHasName)) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    } else {
        std::fputs("the variable service did not come up on the private bus\n", stderr);
    }
    quitVariableService();
    service.join();
    g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_object_unref(client);
    removeAllVariable();
    return status;
}
