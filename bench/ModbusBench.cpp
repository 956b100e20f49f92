// Modbus TCP polling throughput and poll-cycle jitter.
//
//   BareClientRead125: a bare libmodbus client reading 125 holding
//   registers per request, back to back.
//   DriverPoll125: the driver's task step (open the link if needed, poll
//   the group) for a group of 125 holding registers, each item bound to a
//   variable of the tag store, against the same kind of server. Compare
//   its requests per second with BareClientRead125's.
//   PollJitter100ms: a running task with PollingRate 100 and one group;
//   the times at which readings reach the variable, over 50 cycles: mean
//   cycle, its standard deviation and the largest deviation from the mean.
//
// The server is a libmodbus TCP server on 127.0.0.1 in a thread of the
// benchmark process.
#include "modbuscommon/MBBaseTask.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using Poco::Dynamic::Var;

namespace {

constexpr int kRegisters = 125;

// A libmodbus TCP server on a free loopback port, serving one client at a
// time until it is destroyed.
class LoopbackServer {
public:
    LoopbackServer()
        : context_(modbus_new_tcp("127.0.0.1", 0)), mapping_(modbus_mapping_new(0, 0, kRegisters, 0))
    {
        listenFd_ = modbus_tcp_listen(context_, 1);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (listenFd_ < 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < kRegisters; ++i)
            mapping_->tab_registers[i] = static_cast<uint16_t>(i);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
        modbus_mapping_free(mapping_);
        modbus_free(context_);
    }

    int port() const { return port_; }

private:
    void serve()
    {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (modbus_tcp_accept(context_, &listenFd_) < 0)
                continue;
            // Requests are answered until the client goes.
            modbus_set_indication_timeout(context_, 0, 100000);
            while (!stop_) {
                int rc = modbus_receive(context_, query);
                if (rc > 0)
                    modbus_reply(context_, query, rc, mapping_);
                else if (rc < 0 && errno != ETIMEDOUT)
                    break;
            }
            modbus_close(context_);
        }
    }

    modbus_t* context_;
    modbus_mapping_t* mapping_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BareClientRead125(benchmark::State& state)
{
    LoopbackServer server;
    modbus_t* client = modbus_new_tcp("127.0.0.1", server.port());
    if (modbus_connect(client) != 0) {
        state.SkipWithError("cannot connect");
        modbus_free(client);
        return;
    }
    uint16_t registers[kRegisters];
    for (auto _ : state) {
        if (modbus_read_registers(client, 0, kRegisters, registers) != kRegisters)
            state.SkipWithError("request failed");
    }
    state.SetItemsProcessed(state.iterations());
    modbus_close(client);
    modbus_free(client);
}
BENCHMARK(BareClientRead125)->UseRealTime();

// 125 items of type 5, each bound to its own variable.
struct BoundItems {
    BoundItems()
    {
        for (int i = 0; i < kRegisters; ++i) {
            std::string name = "bench" + std::to_string(i);
            addVariable(CreateVariable(0, 5, 2, "0"), name.c_str());
            items.push_back(std::make_unique<MBItem>(i, 5, false));
            driverframe::bindItem(items.back().get(), name.c_str());
        }
    }
    ~BoundItems() { removeAllVariable(); }
    std::vector<std::unique_ptr<MBItem>> items;
};

void DriverPoll125(benchmark::State& state)
{
    LoopbackServer server;
    BoundItems bound;
    auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", server.port());
    MBBaseTask task(1, connection, 0);
    auto* group = new MBHolding_Registers(connection, 1, 1000);
    for (auto& item : bound.items)
        group->addItem(item.get());
    group->setCommand();
    task.addGroup(group);
    for (auto _ : state)
        task.pollGroup(*group);
    Var value;
    unsigned short quality = 0;
    getVariablePoint("bench124")->getValue(value, quality);
    if (quality != QUALITY_GOOD || value.convert<int>() != 124)
        state.SkipWithError("polls did not reach the variables");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DriverPoll125)->UseRealTime();

// Records when readings arrive.
class Stopwatch : public DataEvent {
public:
    void setValue(Var&, unsigned short&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(std::chrono::steady_clock::now());
    }
    void getValue(Var&, unsigned short&) override {}
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }
    std::vector<std::chrono::steady_clock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

void PollJitter100ms(benchmark::State& state)
{
    constexpr size_t kCycles = 50;
    LoopbackServer server;
    for (auto _ : state) {
        auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", server.port());
        MBItem item(0, 5, false);
        Stopwatch stopwatch;
        item.adpaterDataEvent(&stopwatch);
        MBBaseTask task(1, connection, 100);
        auto* group = new MBHolding_Registers(connection, 1, 1000);
        group->addItem(&item);
        group->setCommand();
        task.addGroup(group);
        task.run();
        while (stopwatch.count() <= kCycles)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        task.stop();

        auto times = stopwatch.times();
        std::vector<double> cycles;
        for (size_t i = 1; i <= kCycles; ++i)
            cycles.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
        double mean = 0;
        for (double c : cycles)
            mean += c / static_cast<double>(cycles.size());
        double variance = 0, maxDeviation = 0;
        for (double c : cycles) {
            variance += (c - mean) * (c - mean) / static_cast<double>(cycles.size());
            maxDeviation = std::max(maxDeviation, std::fabs(c - mean));
        }
        state.counters["cycle_mean_ms"] = mean;
        state.counters["cycle_stddev_ms"] = std::sqrt(variance);
        state.counters["cycle_max_dev_ms"] = maxDeviation;
    }
}
BENCHMARK(PollJitter100ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
