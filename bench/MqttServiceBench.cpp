// The MQTT service of the real runtime publishing at ScanRate 0, against a
// bare libmosquitto publisher: resident memory and messages per second.
//
//   mqtt_service_bench [seconds]
//
// One mosquitto broker in its own process and one counting subscriber (a
// libmosquitto client in this process) serve both cases, one after the
// other, each measured for `seconds` (default 20) once it publishes:
//   runtime: the `runtime` program in a working folder laid out like the
//            installation, on a private session bus, with a project of
//            10,000 memory variables and an MQTT service task (ScanRate 0,
//            PublishAll, QoS 0) publishing each on a topic of its own;
//   bare:    this program again, in a process of its own, as a bare
//            libmosquitto publisher sending the same 10,000 topics round
//            after round, each round once the library wrote the previous
//            one.
// The resident size of each process (VmRSS) is sampled every second; each
// case prints its samples, then the figures of both (with the peak since
// the process started, start-up included) and runtime / bare.
// Nothing here sets a CPU affinity: run it under taskset to place it (the
// broker, the runtime and the bare publisher inherit it).
#include "testsupport/MosquittoBroker.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/Support.h"

#include <mosquitto.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVariables = 10000;
constexpr const char* kTopicPrefix = "bench/v";
constexpr const char* kBareMode = "--bare-publisher";
// Time after the first message before measuring: connections settle.
constexpr std::chrono::seconds kWarmUp{2};

std::string topicOf(int i)
{
    return kTopicPrefix + std::to_string(i);
}

// A field of /proc/<pid>/status given in kB ("VmRSS:", "VmHWM:"), in MB;
// 0 when it cannot be read.
double statusMegabytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
    }
    return 0;
}

double residentMegabytes(pid_t pid)
{
    return statusMegabytes(pid, "VmRSS:");
}

// A libmosquitto client on its own network thread: connects, then either
// counts the messages on a filter or publishes rounds of messages.
class BenchClient {
public:
    BenchClient(const std::string& host, int port)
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
        if (mosquitto_connect(handle_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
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
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    void subscribe(const std::string& filter) { mosquitto_subscribe(handle_, nullptr, filter.c_str(), 0); }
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

// The bare publisher process: publishes rounds until it is killed.
int runBarePublisher(const std::string& host, int port)
{
    mosquitto_lib_init();
    BenchClient publisher(host, port);
    std::vector<std::string> topics, payloads;
    for (int i = 0; i < kVariables; ++i) {
        topics.push_back(topicOf(i));
        payloads.push_back(std::to_string(i));
    }
    for (;;)
        publisher.publishRound(topics, payloads);
}

struct Figures {
    double rssStart = 0;
    double rssMax = 0;
    double rssEnd = 0;
    double rssPeak = 0;  // the largest resident size since the process started
    double messagesPerSecond = 0;
};

// Waits for the first message of `process`, lets it warm up, then samples
// its resident size every second for `seconds` and counts what the
// subscriber received meanwhile.
Figures measure(const char* name, testsupport::Process& process, const BenchClient& subscriber, int seconds)
{
    if (!testsupport::waitFor([&] { return subscriber.received() > 0 || !process.running(); },
                              std::chrono::seconds(60)) ||
        !process.running())
        throw std::runtime_error(std::string(name) + ": nothing was published");
    std::this_thread::sleep_for(kWarmUp);
    Figures f;
    f.rssStart = f.rssMax = residentMegabytes(process.pid());
    long first = subscriber.received();
    Clock::time_point begin = Clock::now();
    std::printf("%-8s RSS MB:", name);
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_until(begin + std::chrono::seconds(s));
        f.rssEnd = residentMegabytes(process.pid());
        f.rssMax = std::max(f.rssMax, f.rssEnd);
        std::printf(" %.1f", f.rssEnd);
        std::fflush(stdout);
    }
    std::printf("\n");
    f.rssPeak = statusMegabytes(process.pid(), "VmHWM:");
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    f.messagesPerSecond = static_cast<double>(subscriber.received() - first) / elapsed;
    return f;
}

std::string tagStoreFile()
{
    std::string xml = "<DataTable>";
    for (int i = 0; i < kVariables; ++i) {
        xml += "<Data><Identifier>" + std::to_string(i + 1) + "</Identifier><NameId>v" + std::to_string(i) +
               "</NameId><Type>6</Type><Access>2</Access><Size>1</Size><DefaultValue>" + std::to_string(i) +
               "</DefaultValue></Data>";
    }
    return xml + "</DataTable>";
}

std::string serviceFile(int port)
{
    std::string xml = "<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>0</ScanRate><PublishAll>1</PublishAll>"
                      "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(port) + "</Port></Broker>";
    for (int i = 0; i < kVariables; ++i) {
        xml += "<MQTTMapping><Name>v" + std::to_string(i) + "</Name><PubTopic>" + topicOf(i) +
               "</PubTopic><DataType>6</DataType><Property>1</Property></MQTTMapping>";
    }
    return xml + "</MQTTServiceTask></MQTTService>";
}

Figures measureRuntime(const testsupport::MosquittoBroker& broker, int seconds)
{
    testsupport::SessionBus bus;
    testsupport::RuntimeFolder work;
    work.addPlugin(MQTT_SERVICE_PATH, "plugin/server/mqtt-service.so");
    work.write("project/TagStore.xml", tagStoreFile());
    work.write("project/plugin/server/MQTTService.xml", serviceFile(broker.port()));
    BenchClient subscriber(broker.host(), broker.port());
    subscriber.subscribe("bench/#");
    testsupport::Process runtime({RUNTIME_PROGRAM}, work.runtimeOptions());
    Figures f = measure("runtime", runtime, subscriber, seconds);
    runtime.signal(SIGTERM);
    if (runtime.wait(std::chrono::seconds(30)) != 0)
        std::fprintf(stderr, "runtime did not exit with 0:\n%s\n",
                     testsupport::readFile(work.file("stderr.log")).c_str());
    return f;
}

Figures measureBare(const testsupport::MosquittoBroker& broker, const char* self, int seconds)
{
    BenchClient subscriber(broker.host(), broker.port());
    subscriber.subscribe("bench/#");
    testsupport::Process bare({self, kBareMode, broker.host(), std::to_string(broker.port())});
    return measure("bare", bare, subscriber, seconds);
}

void print(const char* name, const Figures& f)
{
    std::printf("%-8s RSS start %.1f MB, max %.1f MB, end %.1f MB, peak since start %.1f MB; %.0f msgs/s\n", name,
                f.rssStart, f.rssMax, f.rssEnd, f.rssPeak, f.messagesPerSecond);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == kBareMode)
        return runBarePublisher(argv[2], std::atoi(argv[3]));
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    mosquitto_lib_init();
    try {
        testsupport::BrokerOptions options;
        options.logPackets = false;
        testsupport::MosquittoBroker broker(options);
        Figures runtime = measureRuntime(broker, seconds);
        Figures bare = measureBare(broker, std::filesystem::read_symlink("/proc/self/exe").c_str(), seconds);
        print("runtime", runtime);
        print("bare", bare);
        std::printf("runtime / bare: RSS (end) %.2f, msgs/s %.2f\n", runtime.rssEnd / bare.rssEnd,
                    runtime.messagesPerSecond / bare.messagesPerSecond);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        mosquitto_lib_cleanup();
        return 1;
    }
    mosquitto_lib_cleanup();
    return 0;
}
