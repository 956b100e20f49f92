// Modbus TCP polling: the driver's polling task against a bare libmodbus
// client, and the pacing of a task at PollingRate 100.
//
//   modbus_bench [seconds [serverCpu clientCpu]]
//
// The peers are libmodbus TCP servers on 127.0.0.1, each in a process of its
// own pinned to one CPU. Each placement is measured in a client process of its
// own (so every thread it starts inherits its CPU):
//   two CPUs: the client pinned to another CPU than the server;
//   one CPU:  the client pinned to the server's CPU.
// In each, for `seconds` (default 3) each, in six alternating turns:
//   bare:   a libmodbus client reading 125 holding registers per request,
//           back to back;
//   driver: the driver's task at PollingRate 0 polling one group of 125
//           holding registers, each item bound to a variable of the tag
//           store;
// and prints both request rates and driver / bare, for two servers:
//   unchanged: registers 0 to 124 hold their addresses at every request
//              (the driver finds the answer unchanged and decodes nothing);
//   changing:  every register 0 to 124 counts up by one at every request,
//              so every item's reading changes at every poll and is decoded
//              and stored.
// The servers count the requests of each connection; register 125 counts up
// at every request.
// Then, on two CPUs, a task at PollingRate 100 with one item on register
// 125: the times at which readings reach the variable over 50 cycles (mean
// cycle, standard deviation, largest deviation from 100 ms).
//
// CPUs default to the last two this process may run on (taskset chooses
// them); the benchmark never runs on a CPU outside that set.
#include "modbuscommon/MBBaseTask.h"

#include <modbus/modbus.h>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Poco::Dynamic::Var;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRegisters = 125;
constexpr int kCounterRegister = kRegisters;

void pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu));
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The libmodbus TCP server process: serves one client at a time and, when
// a client goes, reports how many requests that connection made.
class ServerProcess {
public:
    ServerProcess(int cpu, bool changing)
    {
        modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
        int listenFd = modbus_tcp_listen(context, 1);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (listenFd < 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe(reports_) != 0)
            throw std::runtime_error("server cannot listen");
        port_ = ntohs(address.sin_port);
        changing_ = changing;
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot start the server");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
            ::close(reports_[0]);
            pinTo(cpu);
            serve(context, listenFd, reports_[1], changing);
        }
        ::close(reports_[1]);
        ::close(listenFd);
        modbus_free(context);
    }
    ~ServerProcess()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(reports_[0]);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    bool changing() const { return changing_; }

    // The requests of the connection that ended last (waits for its end).
    long long requestsOfLastClient()
    {
        long long count = -1;
        pollfd p{reports_[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::read(reports_[0], &count, sizeof count) != sizeof count)
            throw std::runtime_error("the server did not report");
        return count;
    }

private:
    [[noreturn]] static void serve(modbus_t* context, int listenFd, int reportFd, bool changing)
    {
        modbus_mapping_t* mapping = modbus_mapping_new(0, 0, kCounterRegister + 1, 0);
        for (int i = 0; i < kRegisters; ++i)
            mapping->tab_registers[i] = static_cast<uint16_t>(i);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (true) {
            if (modbus_tcp_accept(context, &listenFd) < 0)
                continue;
            long long count = 0;
            while (true) {
                int rc = modbus_receive(context, query);
                if (rc < 0)
                    break;
                if (rc == 0)
                    continue;
                ++count;
                if (changing) {
                    for (int i = 0; i < kRegisters; ++i)
                        ++mapping->tab_registers[i];
                }
                ++mapping->tab_registers[kCounterRegister];
                modbus_reply(context, query, rc, mapping);
            }
            modbus_close(context);
            if (::write(reportFd, &count, sizeof count) != sizeof count)
                ::_exit(1);
        }
    }

    int port_ = 0;
    bool changing_ = false;
    int reports_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Requests made and the time they took.
struct Slice {
    double requests = 0;
    double seconds = 0;
};

Slice bareSlice(ServerProcess& server, double seconds)
{
    modbus_t* client = modbus_new_tcp("127.0.0.1", server.port());
    if (modbus_connect(client) != 0)
        throw std::runtime_error("cannot connect");
    uint16_t registers[kRegisters];
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (modbus_read_registers(client, 0, kRegisters, registers) != kRegisters)
            throw std::runtime_error(std::string("request failed: ") + modbus_strerror(errno));
    }
    const double elapsed = secondsSince(start);
    modbus_close(client);
    modbus_free(client);
    return {static_cast<double>(server.requestsOfLastClient()), elapsed};
}

// 125 items of type 5 on registers 0 to 124, each bound to its own variable.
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

// A task of one holding-register group with `items`, not yet running.
std::unique_ptr<MBBaseTask> pollingTask(int port, unsigned pollingRateMs, const std::vector<MBItem*>& items)
{
    auto connection = std::make_shared<MBTCPConnecter>("127.0.0.1", port);
    auto task = std::make_unique<MBBaseTask>(1, connection, pollingRateMs);
    auto* group = new MBHolding_Registers(connection, 1, 1000);
    for (MBItem* item : items)
        group->addItem(item);
    group->setCommand();
    task->addGroup(group);
    return task;
}

// Whether the variables hold one poll's answer: register i holds i plus the
// same count for every i (0 when the registers do not change).
bool variablesHoldOneAnswer(bool changing)
{
    int first = 0;
    for (int i = 0; i < kRegisters; ++i) {
        Var value;
        unsigned short quality = 0;
        getVariablePoint(("bench" + std::to_string(i)).c_str())->getValue(value, quality);
        if (quality != QUALITY_GOOD)
            return false;
        const int offset = (value.convert<int>() - i + 65536) % 65536;
        if (i == 0)
            first = offset;
        if (offset != first || (!changing && offset != 0))
            return false;
    }
    return true;
}

Slice driverSlice(ServerProcess& server, MBBaseTask& task, double seconds)
{
    const auto start = Clock::now();
    task.run();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    task.stop();  // closes the link: the server reports
    const double elapsed = secondsSince(start);
    if (!variablesHoldOneAnswer(server.changing()))
        throw std::runtime_error("polls did not reach the variables");
    return {static_cast<double>(server.requestsOfLastClient()), elapsed};
}

// Bare client and driver take turns, so a change of the machine's load
// weighs on both alike; the rates are over all their turns.
void printRates(ServerProcess& server, double seconds)
{
    constexpr int kTurns = 6;
    BoundItems bound;
    std::vector<MBItem*> items;
    for (auto& item : bound.items)
        items.push_back(item.get());
    auto task = pollingTask(server.port(), 0, items);
    Slice bare, driver;
    auto add = [](Slice& total, const Slice& turn) {
        total.requests += turn.requests;
        total.seconds += turn.seconds;
    };
    for (int turn = 0; turn < kTurns; ++turn) {
        add(bare, bareSlice(server, seconds / kTurns));
        add(driver, driverSlice(server, *task, seconds / kTurns));
    }
    const double bareRate = bare.requests / bare.seconds;
    const double driverRate = driver.requests / driver.seconds;
    std::printf("  %s registers\n", server.changing() ? "changing" : "unchanged");
    std::printf("    bare libmodbus client  %9.0f requests/s\n", bareRate);
    std::printf("    driver polling task    %9.0f requests/s\n", driverRate);
    std::printf("    driver / bare          %9.3f\n", driverRate / bareRate);
}

// Records when readings arrive.
class Stopwatch : public DataEvent {
public:
    void setValue(Var&, unsigned short&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
    }
    void getValue(Var&, unsigned short&) override {}
    std::vector<Clock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

void printPacing(ServerProcess& server)
{
    constexpr size_t kCycles = 50;
    constexpr double kRateMs = 100;
    MBItem item(kCounterRegister, 5, false);
    Stopwatch stopwatch;
    item.adpaterDataEvent(&stopwatch);
    auto task = pollingTask(server.port(), static_cast<unsigned>(kRateMs), {&item});
    task->run();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (stopwatch.times().size() <= kCycles && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    task->stop();
    if (stopwatch.times().size() <= kCycles)
        throw std::runtime_error("readings stopped reaching the variable");
    server.requestsOfLastClient();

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
        maxDeviation = std::max(maxDeviation, std::fabs(c - kRateMs));
    }
    std::printf("pacing at PollingRate 100: %zu cycles, mean %.3f ms, stddev %.3f ms, largest deviation %.3f ms\n",
                kCycles, mean, std::sqrt(variance), maxDeviation);
}

// One placement, in a child process so that its threads keep its CPU.
void runPlacement(int serverCpu, int clientCpu, double seconds, bool pacing)
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot fork");
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the placement failed");
        return;
    }
    try {
        ServerProcess unchanged(serverCpu, false);
        ServerProcess changing(serverCpu, true);
        pinTo(clientCpu);
        if (serverCpu == clientCpu)
            std::printf("one CPU: server and client on CPU %d\n", serverCpu);
        else
            std::printf("two CPUs: server on CPU %d, client on CPU %d\n", serverCpu, clientCpu);
        printRates(unchanged, seconds);
        printRates(changing, seconds);
        if (pacing)
            printPacing(unchanged);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modbus_bench: %s\n", e.what());
        std::fflush(stderr);
        ::_exit(1);
    }
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int serverCpu = -1, clientCpu = -1;
    if (argc > 3) {
        serverCpu = std::atoi(argv[2]);
        clientCpu = std::atoi(argv[3]);
    } else {
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return 1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                serverCpu = clientCpu;
                clientCpu = cpu;
            }
        }
    }
    if (seconds <= 0 || serverCpu < 0 || clientCpu < 0 || serverCpu == clientCpu) {
        std::fprintf(stderr, "usage: modbus_bench [seconds [serverCpu clientCpu]] (two different CPUs)\n");
        return 2;
    }
    try {
        runPlacement(serverCpu, clientCpu, seconds, true);
        runPlacement(serverCpu, serverCpu, seconds, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modbus_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
