// The D-Bus variable service, two ways, over a private dbus-daemon:
//
// 1. The real `runtime` program, in a process of its own, with a project of
//    10,000 memory variables (every data type), against the bare GDBus peer
//    (ipc_bare_peer, a process of its own) that answers ReadVariant and
//    ReadVariantArray with the same signatures from a table of the
//    runtime's own replies (checked equal before timing), and against the
//    same peer as a floor (ReadVariantArray answered with a reply made once
//    and kept, whatever the names: what GDBus and the bus cost any server
//    of the method). All are called from this process in rotating blocks,
//    so a change of the machine's load weighs on each alike. For single
//    ReadVariant, and ReadVariantArray of 1,000 and 10,000 names, it prints
//    the median round trip of each, the CPU time each server process used
//    per call (all its threads, from /proc), and runtime / bare and
//    floor / bare of each, from the same run.
// 2. The service in a thread of this process with the same variables added
//    in code (Google Benchmark): single ReadVariant round trips and
//    ReadVariantArray of 1,000 and 10,000 names, next to a bare D-Bus round
//    trip (org.freedesktop.DBus.Peer.Ping to the service's name, answered
//    by GDBus itself) that shows what the bus alone costs; and what
//    building a reply of 10,000 rows and GDBus's serialisation of it into a
//    message cost, the body built the plain way or laid out in serialised
//    form as the service does.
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

// What GDBus's message serialisation costs for a ReadVariantArray reply of
// `range` rows, the body built the plain way (a string value per row, as
// the bare peer does) or laid out in serialised form (ReadArrayReply, as
// the service does): building the body, then g_dbus_message_to_blob.
void replySerialisation(benchmark::State& state, bool laidOut)
{
    const auto rows = static_cast<size_t>(state.range(0));
    std::vector<std::string> texts;
    for (size_t i = 0; i < rows; ++i)
        texts.push_back(variableSpec(static_cast<int>(i)).text);
    const std::vector<guint32> numbers(rows, 2);
    const std::vector<guchar> results(rows, 1);
    for (auto _ : state) {
        GVariant* body = nullptr;
        if (laidOut) {
            ReadArrayReply reply(rows);
            for (const std::string& text : texts)
                reply.add(text, 2, 2, 2, 1);
            body = reply.finish();
        } else {
            std::vector<const char*> values;
            for (const std::string& text : texts)
                values.push_back(text.c_str());
            auto column = [&](const GVariantType* type, const void* data, gsize size) {
                return g_variant_new_fixed_array(type, data, rows, size);
            };
            body = g_variant_new("(@as@au@au@au@ay)", g_variant_new_strv(values.data(), static_cast<gssize>(rows)),
                                 column(G_VARIANT_TYPE_UINT32, numbers.data(), sizeof(guint32)),
                                 column(G_VARIANT_TYPE_UINT32, numbers.data(), sizeof(guint32)),
                                 column(G_VARIANT_TYPE_UINT32, numbers.data(), sizeof(guint32)),
                                 column(G_VARIANT_TYPE_BYTE, results.data(), sizeof(guchar)));
        }
        GDBusMessage* message = g_dbus_message_new_method_call(":1.1", kPath, kService, "ReadVariantArray");
        g_dbus_message_set_serial(message, 1);
        g_dbus_message_set_body(message, body);
        gsize size = 0;
        guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
        benchmark::DoNotOptimize(blob);
        g_free(blob);
        g_object_unref(message);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(replySerialisation, plain, false)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(replySerialisation, laid_out, true)->Arg(10000)->Unit(benchmark::kMicrosecond);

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
constexpr const char* kFloorPeer = "Bench.Floor.Variable";

// The servers compared, in the order of their columns.
constexpr int kServers = 3;
constexpr const char* kServerNames[kServers] = {"runtime", "bare peer", "floor"};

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
// runtime, the bare peer and the floor (`pids`), `perBlock` calls at a time,
// in `blocks` rotating blocks; prints the median round trips, the CPU time
// each server process used per call, and the ratios to the bare peer.
void compare(const char* label, const char* method, const std::function<GVariant*()>& parameters, int blocks,
             int perBlock, const pid_t (&pids)[kServers])
{
    std::vector<double> times[kServers];
    double cpu[kServers] = {};
    const char* peers[kServers] = {kService, kBarePeer, kFloorPeer};
    for (int block = 0; block < blocks; ++block) {
        for (int turn = 0; turn < kServers; ++turn) {
            const int peer = (block + turn) % kServers;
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
    const double calls = static_cast<double>(blocks * perBlock);
    double roundTrips[kServers], cpuPerCall[kServers];
    for (int peer = 0; peer < kServers; ++peer) {
        roundTrips[peer] = median(times[peer]);
        cpuPerCall[peer] = cpu[peer] / calls;
    }
    auto line = [&](const char* heading, const char* what, const double (&figures)[kServers]) {
        std::printf("  %-28s  %s:", heading, what);
        for (int peer = 0; peer < kServers; ++peer)
            std::printf("  %s %9.1f us", kServerNames[peer], figures[peer]);
        std::printf("  runtime / bare %6.3f  floor / bare %6.3f\n", figures[0] / figures[1], figures[2] / figures[1]);
    };
    line(label, "round trip", roundTrips);
    line("", "server CPU", cpuPerCall);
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
    testsupport::Process floor({BARE_PEER_PROGRAM, kFloorPeer, tableFile, kService, "floor"});
    for (const char* peer : {kBarePeer, kFloorPeer}) {
        if (!testsupport::waitFor([peer] { return hasOwner(peer); }, std::chrono::seconds(30)))
            throw std::runtime_error(std::string(peer) + " did not come up");
        GVariant* peerReply = callOn(peer, "ReadVariantArray", all.get());
        runtimeReply = callOn(kService, "ReadVariantArray", all.get());
        const bool same = g_variant_equal(peerReply, runtimeReply);
        g_variant_unref(peerReply);
        g_variant_unref(runtimeReply);
        if (!same)
            throw std::runtime_error(std::string(peer) + "'s reply differs from the runtime's");
    }

    std::printf("runtime process (%d variables) against the bare GDBus peer process and the floor: median round\n"
                "trip and server CPU time per call\n",
                kVariables);
    const pid_t pids[kServers] = {runtime.pid(), bare.pid(), floor.pid()};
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
