// MQTT service publishing at ScanRate 0: memory over time and throughput.
//
//   ServiceScanRate0: a plain task of the MQTT service (through its entry
//   points) with 10,000 variables, PublishAll and ScanRate 0, QoS 0, for
//   60 s, with a subscriber to all its topics attached. The process's RSS
//   is sampled every 2 s (printed, and reported as rss_start_MB,
//   rss_max_MB, rss_end_MB); msgs_per_s is what the subscriber received.
//   BareClientRounds: a bare libmosquitto publisher on the same kind of
//   broker sending the same 10,000 topics round after round, each round
//   once the previous one is written (the library's publish callback), for
//   20 s. Compare its msgs_per_s with ServiceScanRate0's.
//
// The broker (mosquitto) runs in its own process pinned to the last CPU;
// this process keeps off that CPU. The subscriber is a libmosquitto client
// in this process that only counts.
#include "MQTTServiceFrame.h"

#include "plugin_abi/ServerEntryPoints.h"
#include "tagstore/TagStore.h"
#include "testsupport/MosquittoBroker.h"

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kVariables = 10000;
constexpr std::chrono::seconds kServiceRun{60};
constexpr std::chrono::seconds kBareRun{20};
constexpr std::chrono::seconds kSample{2};

int brokerCpu()
{
    return static_cast<int>(std::thread::hardware_concurrency()) - 1;
}

// Keeps this process off the broker's CPU.
void avoidBrokerCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < brokerCpu(); ++cpu)
        CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

testsupport::BrokerOptions brokerOptions()
{
    testsupport::BrokerOptions options;
    options.cpu = brokerCpu();
    options.logPackets = false;
    return options;
}

double rssMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A libmosquitto client on its own network thread: connects, then either
// counts messages on a filter or publishes with a publish-callback count.
class BenchClient {
public:
    explicit BenchClient(const testsupport::MosquittoBroker& broker)
    {
        handle_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(handle_, [](mosquitto*, void* self, int rc) {
            static_cast<BenchClient*>(self)->connected(rc);
        });
        mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message*) {
            ++static_cast<BenchClient*>(self)->received_;
        });
        mosquitto_publish_callback_set(handle_, [](mosquitto*, void* self, int) {
            static_cast<BenchClient*>(self)->written();
        });
        if (mosquitto_connect(handle_, broker.host().c_str(), broker.port(), 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_; }))
            throw std::runtime_error("no CONNACK");
    }
    ~BenchClient()
    {
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, false);
        mosquitto_destroy(handle_);
    }

    void subscribe(const char* filter) { mosquitto_subscribe(handle_, nullptr, filter, 0); }
    long received() const { return received_; }

    // Publishes one round and waits until the library wrote all of it.
    void publishRound(const std::vector<std::string>& topics, const std::vector<std::string>& payloads)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ += static_cast<long>(topics.size());
        }
        for (size_t i = 0; i < topics.size(); ++i)
            mosquitto_publish(handle_, nullptr, topics[i].c_str(), static_cast<int>(payloads[i].size()),
                              payloads[i].data(), 0, false);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    void connected(int rc)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = rc == 0;
        changed_.notify_all();
    }
    void written()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--pending_ == 0)
            changed_.notify_all();
    }

    mosquitto* handle_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    long pending_ = 0;
    std::atomic<long> received_{0};
};

std::string serviceFile(int port)
{
    std::string xml = "<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>0</ScanRate><PublishAll>1</PublishAll>"
                      "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(port) + "</Port></Broker>";
    for (int i = 0; i < kVariables; ++i) {
        std::string name = "v" + std::to_string(i);
        xml += "<MQTTMapping><Name>" + name + "</Name><PubTopic>bench/" + name +
               "</PubTopic><DataType>6</DataType><Property>1</Property></MQTTMapping>";
    }
    return xml + "</MQTTServiceTask></MQTTService>";
}

void ServiceScanRate0(benchmark::State& state)
{
    avoidBrokerCpu();
    testsupport::MosquittoBroker broker(brokerOptions());
    testsupport::TempDir dir;
    for (int i = 0; i < kVariables; ++i)
        addVariable(CreateVariable(1, 6, 2, std::to_string(i).c_str()), ("v" + std::to_string(i)).c_str());
    dir.write("MQTTService.xml", serviceFile(broker.port()));
    BenchClient subscriber(broker);
    subscriber.subscribe("bench/#");
    if (!serverInitialize((dir.path() + "/").c_str())) {
        state.SkipWithError("the service did not initialise");
        return;
    }
    for (auto _ : state) {
        double start = rssMegabytes(), peak = start;
        auto begin = std::chrono::steady_clock::now();
        serverStart();
        std::printf("ServiceScanRate0 RSS MB:");
        for (auto at = begin + kSample; at <= begin + kServiceRun; at += kSample) {
            std::this_thread::sleep_until(at);
            double rss = rssMegabytes();
            peak = std::max(peak, rss);
            std::printf(" %.0f", rss);
            std::fflush(stdout);
        }
        std::printf("\n");
        long received = subscriber.received();
        auto stopBegin = std::chrono::steady_clock::now();
        serverStop();
        double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopBegin).count();
        state.counters["rss_start_MB"] = start;
        state.counters["rss_max_MB"] = peak;
        state.counters["rss_end_MB"] = rssMegabytes();
        state.counters["msgs_per_s"] = static_cast<double>(received) / static_cast<double>(kServiceRun.count());
        state.counters["stop_s"] = stopSeconds;
    }
    serverClose();
    removeAllVariable();
}
BENCHMARK(ServiceScanRate0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BareClientRounds(benchmark::State& state)
{
    avoidBrokerCpu();
    testsupport::MosquittoBroker broker(brokerOptions());
    BenchClient subscriber(broker);
    subscriber.subscribe("bench/#");
    BenchClient publisher(broker);
    std::vector<std::string> topics, payloads;
    for (int i = 0; i < kVariables; ++i) {
        topics.push_back("bench/v" + std::to_string(i));
        payloads.push_back(std::to_string(i));
    }
    for (auto _ : state) {
        double start = rssMegabytes(), peak = start;
        auto end = std::chrono::steady_clock::now() + kBareRun;
        while (std::chrono::steady_clock::now() < end) {
            publisher.publishRound(topics, payloads);
            peak = std::max(peak, rssMegabytes());
        }
        state.counters["rss_start_MB"] = start;
        state.counters["rss_max_MB"] = peak;
        state.counters["msgs_per_s"] =
            static_cast<double>(subscriber.received()) / static_cast<double>(kBareRun.count());
    }
}
BENCHMARK(BareClientRounds)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    mosquitto_lib_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    mosquitto_lib_cleanup();
    return 0;
}
